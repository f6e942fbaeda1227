#include "sync/recipient_sync/partial_changes.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace service::sync::recipient_sync {

namespace store = sync::recipient_store;

store::RunChanges partial_changes(const store::StoreState& state,
                                  const store::StateIndex& index,
                                  std::span<const std::string> item_ids,
                                  std::span<const store::Recipient> records) {
  if (index.last_run != state.last_run ||
      index.records != state.recipients.size()) {
    return partial_changes(state, item_ids, records);
  }
  // The keys of the named items' held records (records name items too),
  // and of the records read.
  std::unordered_set<std::string_view> touched;
  const auto touch_item = [&](std::string_view id) {
    for (const std::size_t at : store::item_places(state, index, id)) {
      touched.insert(state.recipients[at].recipient_key);
    }
  };
  for (const std::string& id : item_ids) touch_item(id);
  for (const store::Recipient& read : records) touch_item(read.source_row_id);
  for (const store::Recipient& read : records) {
    touched.insert(read.recipient_key);
  }
  // Every record of a touched key, in the state's order: a key's last
  // record decides its change, so the subset gives the same changes.
  std::vector<std::size_t> places;
  for (const std::string_view key : touched) {
    const std::vector<std::size_t> of_key =
        store::key_places(state, index, key);
    places.insert(places.end(), of_key.begin(), of_key.end());
  }
  std::sort(places.begin(), places.end());
  store::StoreState subset{.last_run = state.last_run};
  subset.recipients.reserve(places.size());
  for (const std::size_t at : places) {
    subset.recipients.push_back(state.recipients[at]);
  }
  const std::vector<store::Recipient> after =
      store::merge_partial(subset.recipients, item_ids, records);
  return store::compute_changes(subset, after);
}

store::RunChanges partial_changes(const store::StoreState& state,
                                  std::span<const std::string> item_ids,
                                  std::span<const store::Recipient> records) {
  return partial_changes(state, store::index_state(state), item_ids, records);
}

}  // namespace service::sync::recipient_sync
