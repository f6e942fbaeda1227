// The members of a recipient object in the tool's JSON, in the order of
// `Recipient`'s fields: what the report writes and what --previous reads.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::sync::github_ingest {

// One member: its name and the field it holds; exactly one pointer is set.
struct RecipientMember {
  std::string_view name;
  std::string Recipient::*text = nullptr;                     // required text
  std::optional<std::string> Recipient::*optional = nullptr;  // null if absent
  std::vector<std::string> Recipient::*list = nullptr;        // array of texts
};

inline constexpr std::array<RecipientMember, 13> RECIPIENT_MEMBERS = [] {
  using R = Recipient;
  return std::array<RecipientMember, 13>{{
      {.name = "source_row_id", .text = &R::source_row_id},
      {.name = "discord_username", .optional = &R::discord_username},
      {.name = "discord_user_id", .optional = &R::discord_user_id},
      {.name = "avatar_hash", .optional = &R::avatar_hash},
      {.name = "avatar_gh_sha", .optional = &R::avatar_gh_sha},
      {.name = "recipient_key", .text = &R::recipient_key},
      {.name = "shopify_profile_url", .optional = &R::shopify_profile_url},
      {.name = "purpose", .optional = &R::purpose},
      {.name = "purpose_color", .optional = &R::purpose_color},
      {.name = "vision_rx_od", .optional = &R::vision_rx_od},
      {.name = "vision_rx_os", .optional = &R::vision_rx_os},
      {.name = "product_names", .list = &R::product_names},
      {.name = "product_shopify_urls", .list = &R::product_shopify_urls},
  }};
}();

// How the report lays out a recipient object, on one line:
// {"name": value, "name": value, ...} with lists as [a, b]. The snapshot
// reader reads this layout directly and any other through the JSON parser,
// so both sides take it from here.
inline constexpr std::string_view FIRST_MEMBER_OPEN = "{\"";
inline constexpr std::string_view NEXT_MEMBER_OPEN = ", \"";
inline constexpr std::string_view MEMBER_NAME_CLOSE = "\": ";
inline constexpr std::string_view LIST_SEPARATOR = ", ";

}  // namespace service::sync::github_ingest
