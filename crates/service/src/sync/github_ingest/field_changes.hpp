// Field-level changes: for recipients that change detection reports as
// changed, which watched fields differ and how.
//
// A pure function that only reads its inputs; safe to run concurrently.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::sync::github_ingest {

// One watched field of a recipient whose value differs between two records.
struct FieldChange {
  std::string key{};                       // the recipient's key
  std::string_view field{};                // a name of WATCHED_FIELDS, static
  std::optional<std::string> old_value{};  // in the previous record
  std::optional<std::string> new_value{};  // in the current record

  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

// For each of `keys` in its order, each watched field, in the order of
// WATCHED_FIELDS, whose value differs between the last record of that key in
// `previous` and the last in `current`, as in detect_changes. A key missing
// from either list gives nothing. Pass `changed_recipients` of the
// detect_changes result for the same two lists.
[[nodiscard]] std::vector<FieldChange> field_changes(
    std::span<const Recipient> previous, std::span<const Recipient> current,
    std::span<const std::string> keys);

}  // namespace service::sync::github_ingest
