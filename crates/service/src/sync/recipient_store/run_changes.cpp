// The pure change computation of a run: its changes against a state, and
// the state a partial run leaves. No SQLite.
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sync/github_ingest/changes.hpp"
#include "sync/github_ingest/field_changes.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store {

// Works out what a run changed and what records it leaves, from its arguments alone. Keys are
// compared first, because the field comparison takes the changed keys that step found. A partial
// run's records are first folded into the held ones by merge_partial, whose result has the shape
// of a full record list.
RunChanges compute_changes(const StoreState& state,
                           std::span<const Recipient> current) {
  RunChanges changes{
      .base_run = state.last_run,
      .keys = github_ingest::detect_changes(state.recipients, current),
      .fields = {}};
  changes.fields = github_ingest::field_changes(
      state.recipients, current, changes.keys.changed_recipients);
  return changes;
}

// Held records of items that were not read stay as they are; those of read items give way to what
// was read. With held A1, B1, A2, C1, items A, B, D read and records A3, D1, the result is A3, C1,
// D1.
std::vector<Recipient> merge_partial(std::span<const Recipient> state,
                                     std::span<const std::string> item_ids,
                                     std::span<const Recipient> records) {
  std::unordered_map<std::string_view, std::vector<const Recipient*>> read;
  // An item read without records still needs an entry, or its held records would look unread and
  // be kept.
  for (const std::string& id : item_ids) read.try_emplace(id);
  for (const Recipient& record : records) {
    read[record.source_row_id].push_back(&record);
  }
  std::vector<Recipient> merged;
  merged.reserve(state.size() + records.size());
  std::unordered_set<std::string_view> placed;
  for (const Recipient& held : state) {
    const auto found = read.find(held.source_row_id);
    if (found == read.end()) {
      merged.push_back(held);
    } else if (placed.insert(found->first).second) {
      // The item's first held record marks where all its new ones go; later held ones are dropped.
      for (const Recipient* record : found->second) merged.push_back(*record);
    }
  }
  // Items with no held record follow at the end, in the order read.
  for (const Recipient& record : records) {
    if (!placed.contains(record.source_row_id)) merged.push_back(record);
  }
  return merged;
}

}  // namespace service::sync::recipient_store
