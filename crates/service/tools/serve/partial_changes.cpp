#include "serve/partial_changes.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace service::tools {

namespace store = sync::recipient_store;

store::RunChanges partial_changes(const store::StoreState& state,
                                  std::span<const std::string> item_ids,
                                  std::span<const store::Recipient> records) {
  const std::unordered_set<std::string_view> named(item_ids.begin(),
                                                   item_ids.end());
  std::unordered_set<std::string_view> touched;
  for (const store::Recipient& held : state.recipients) {
    if (named.contains(held.source_row_id)) touched.insert(held.recipient_key);
  }
  for (const store::Recipient& read : records) {
    touched.insert(read.recipient_key);
  }
  // Every record of a touched key, in the state's order: a key's last
  // record decides its change, so the subset gives the same changes.
  store::StoreState subset{.last_run = state.last_run};
  for (const store::Recipient& held : state.recipients) {
    if (touched.contains(held.recipient_key)) subset.recipients.push_back(held);
  }
  const std::vector<store::Recipient> after =
      store::merge_partial(subset.recipients, item_ids, records);
  return store::compute_changes(subset, after);
}

}  // namespace service::tools
