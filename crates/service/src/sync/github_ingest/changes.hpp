// Change detection: which recipient keys are new, changed or removed between
// a previous and a current list of recipients.
//
// A pure function that only reads its inputs; safe to run concurrently.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::sync::github_ingest {

// Keys of the recipients that differ between two lists. Each list is sorted
// by unsigned byte order and holds every key once; the lists are disjoint.
struct RecipientChanges {
  std::vector<std::string> new_recipients{};  // only in the current list
  std::vector<std::string>
      changed_recipients{};  // in both, a watched field differs
  std::vector<std::string> removed_recipients{};  // only in the previous list

  friend bool operator==(const RecipientChanges&,
                         const RecipientChanges&) = default;
};

// A field of `Recipient` whose value decides whether a recipient changed: its
// name and the member it reads; exactly one pointer is set.
struct WatchedField {
  std::string_view name;
  std::string Recipient::*text = nullptr;                     // always present
  std::optional<std::string> Recipient::*optional = nullptr;  // may be absent
};

// The watched fields in the order they are compared. Change detection and
// the field-level changes both read this list, so they cannot disagree.
inline constexpr std::array<WatchedField, 3> WATCHED_FIELDS{{
    {.name = "source_row_id", .text = &Recipient::source_row_id},
    {.name = "discord_username", .optional = &Recipient::discord_username},
    {.name = "discord_user_id", .optional = &Recipient::discord_user_id},
}};

// Matches the lists by exact `recipient_key`; where a key occurs more than
// once on one side, its last record there counts. A key in both lists is
// changed when a field of WATCHED_FIELDS differs (absent and empty differ);
// no other field is compared.
[[nodiscard]] RecipientChanges detect_changes(
    std::span<const Recipient> previous, std::span<const Recipient> current);

}  // namespace service::sync::github_ingest
