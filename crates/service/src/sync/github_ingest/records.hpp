// The value records of the recipient ingest: a fetched row, the recipient made
// from it, and the warning for a row that could not be used.
//
// Plain structs that own all their texts; they are safe to share read-only
// between threads like any standard container.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace service::sync::github_ingest {

// Hash for maps keyed by std::string that can be probed with a string_view
// without building a temporary string.
//
// Deliberately not noexcept: libstdc++ keeps each node's hash unless the
// hasher is both noexcept and not marked slow (std::hash<std::string> is
// marked slow, so its maps keep hashes). With the hash kept, at 8 bytes a
// node, copying a row's map never hashes a column name again and a lookup
// compares hashes before texts. Other standard libraries decide for
// themselves; nothing depends on it but speed.
struct TextHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Column name to cell text. Only the columns that a row has are present; a
// present cell may be empty. No result of the module depends on its order.
using CellMap =
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// One row of the source table.
struct IngestRow {
  std::string row_id{};  // the row's identifier within its source
  CellMap fields{};      // exact, case-sensitive column names

  friend bool operator==(const IngestRow&, const IngestRow&) = default;
};

// One recipient made from one row, or handed in by a caller as previously
// known. Absent and empty optional texts are different values.
struct Recipient {
  std::string source_row_id{};                    // the row it came from
  std::optional<std::string> discord_username{};  // cell as stored
  std::optional<std::string> discord_user_id{};   // cell as stored
  std::optional<std::string> avatar_hash{};       // cell as stored
  std::optional<std::string> avatar_gh_sha{};     // cell as stored
  std::string recipient_key{};  // identity: profile user name, else title
  std::optional<std::string> shopify_profile_url{};  // absent when blank
  std::optional<std::string> purpose{};              // absent when blank
  std::optional<std::string> purpose_color{};        // "#rrggbb"
  std::optional<std::string> vision_rx_od{};         // absent when blank
  std::optional<std::string> vision_rx_os{};         // absent when blank
  std::vector<std::string> product_names{};          // trimmed, non-empty
  std::vector<std::string> product_shopify_urls{};   // trimmed, non-empty

  friend bool operator==(const Recipient&, const Recipient&) = default;
};

// A row that was skipped because no recipient key could be derived from it.
struct IngestWarning {
  std::string row_id{};   // the skipped row's id
  std::string message{};  // what went wrong

  friend bool operator==(const IngestWarning&, const IngestWarning&) = default;
};

// The message of a row that has neither a usable profile URL nor a title.
// The dash is U+2014.
inline constexpr std::string_view MISSING_KEY_MESSAGE =
    "missing Title and github_profile_url \u2014 cannot derive recipient key";

}  // namespace service::sync::github_ingest
