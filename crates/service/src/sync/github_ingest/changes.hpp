// Change detection: which recipient keys are new, changed or removed between
// a previous and a current list of recipients.
//
// A pure function that only reads its inputs; safe to run concurrently.
#pragma once

#include <span>
#include <string>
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

// Matches the lists by exact `recipient_key`; where a key occurs more than
// once on one side, its last record there counts. A key in both lists is
// changed when `source_row_id`, `discord_username` or `discord_user_id`
// differ; no other field is compared.
[[nodiscard]] RecipientChanges detect_changes(
    std::span<const Recipient> previous, std::span<const Recipient> current);

}  // namespace service::sync::github_ingest
