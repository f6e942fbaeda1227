// Row mapping: turns fetched rows into recipients, and rows without a
// derivable key into warnings.
//
// Pure functions that only read their rows (or, for the overload taking an
// rvalue, consume them); safe to run concurrently, also over the same rows.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/records.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::sync::github_ingest {

// A profile URL counts only if its lower-cased text contains this.
inline constexpr std::string_view PROFILE_HOST_MARKER = "github.com/";

// The columns that mapping reads, spelled as the source table spells them.
// Every other column is ignored.
namespace column {
inline constexpr std::string_view GITHUB_PROFILE_URL = "github_profile_url";
inline constexpr std::string_view TITLE = "Title";
inline constexpr std::string_view DISCORD_USERNAME = "discord_username";
inline constexpr std::string_view DISCORD_USER_ID = "discord_user_id";
inline constexpr std::string_view AVATAR_HASH = "avatar_hash";
inline constexpr std::string_view AVATAR_GH_SHA = "avatar_gh_sha";
inline constexpr std::string_view SHOPIFY_PROFILE_URL = "Shopify Profile URL";
inline constexpr std::string_view PURPOSE = "Purpose";
inline constexpr std::string_view PURPOSE_COLOR = "Purpose_color";
inline constexpr std::string_view VISION_RX_OD = "Vision Rx - OD";
inline constexpr std::string_view VISION_RX_OS = "Vision Rx - OS";
inline constexpr std::string_view PRODUCT_NAMES = "product_names";
inline constexpr std::string_view PRODUCT_SHOPIFY_URLS = "product_shopify_urls";
}  // namespace column

// Every column that mapping reads, once each; for a source that can fetch
// only some columns, these are the ones to fetch.
inline constexpr std::array<std::string_view, 13> MAPPED_COLUMNS{
    column::GITHUB_PROFILE_URL,   column::TITLE,
    column::DISCORD_USERNAME,     column::DISCORD_USER_ID,
    column::AVATAR_HASH,          column::AVATAR_GH_SHA,
    column::SHOPIFY_PROFILE_URL,  column::PURPOSE,
    column::PURPOSE_COLOR,        column::VISION_RX_OD,
    column::VISION_RX_OS,         column::PRODUCT_NAMES,
    column::PRODUCT_SHOPIFY_URLS,
};

// The result of mapping: both lists follow the order of the rows.
struct MappedRows {
  std::vector<Recipient> recipients{};
  std::vector<IngestWarning> warnings{};

  friend bool operator==(const MappedRows&, const MappedRows&) = default;
};

// One recipient per row with a derivable key, one warning per other row. No
// row is merged or dropped: rows that share a key give one recipient each.
[[nodiscard]] MappedRows map_rows(std::span<const IngestRow> rows);

// The same result, moving the texts out of `rows` instead of copying them and
// emptying each row's cells once it is mapped.
[[nodiscard]] MappedRows map_rows(std::vector<IngestRow>&& rows);

// The same result as `map_rows` over the table's rows as `IngestRow`s (each
// row's id and present cells, under the table's column names). The texts
// are copied; the table stays the caller's.
[[nodiscard]] MappedRows map_rows(const RowTable& table);

// The result for the rows from `first_row` on, at most `row_count` of them
// (clamped to the table). Results of consecutive ranges, concatenated list
// by list, are the result for the whole table, so that ranges may be mapped
// on several threads at once.
[[nodiscard]] MappedRows map_rows(const RowTable& table, std::size_t first_row,
                                  std::size_t row_count);

// The last path segment of the row's profile URL, lower-cased, else the
// trimmed title. When neither gives a key, appends one warning for the row to
// `warnings` and returns the empty text.
[[nodiscard]] std::string derive_recipient_key(
    const IngestRow& row, std::vector<IngestWarning>& warnings);

// The trimmed title, with the same contract as `derive_recipient_key`.
[[nodiscard]] std::string key_from_title(const IngestRow& row,
                                         std::vector<IngestWarning>& warnings);

// A copy of the cell, untrimmed, when the column is present and not blank.
[[nodiscard]] std::optional<std::string> nonblank_cell(const IngestRow& row,
                                                       std::string_view column);

// The cell split at every ',', each part trimmed, empty parts dropped; the
// empty list when the column is absent.
[[nodiscard]] std::vector<std::string> split_list_cell(const IngestRow& row,
                                                       std::string_view column);

}  // namespace service::sync::github_ingest
