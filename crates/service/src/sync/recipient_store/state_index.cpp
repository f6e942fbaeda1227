// The kept index of a state's records: built in one pass and a sort, and
// kept by inserting and removing single places.
#include "sync/recipient_store/state_index.hpp"

#include <algorithm>

namespace service::sync::recipient_store {

namespace detail {

void add_place(StateIndex::Places& places, std::string_view name,
               std::size_t at) {
  const std::pair<std::size_t, std::size_t> place(text_hash(name), at);
  places.insert(std::lower_bound(places.begin(), places.end(), place), place);
}

void remove_place(StateIndex::Places& places, std::string_view name,
                  std::size_t at) {
  const std::pair<std::size_t, std::size_t> place(text_hash(name), at);
  const auto it = std::lower_bound(places.begin(), places.end(), place);
  if (it != places.end() && *it == place) places.erase(it);
}

}  // namespace detail

StateIndex index_state(const StoreState& state) {
  StateIndex index{.last_run = state.last_run,
                   .records = state.recipients.size()};
  index.items.reserve(state.recipients.size());
  index.keys.reserve(state.recipients.size());
  for (std::size_t i = 0; i < state.recipients.size(); ++i) {
    index.items.emplace_back(
        detail::text_hash(state.recipients[i].source_row_id), i);
    index.keys.emplace_back(
        detail::text_hash(state.recipients[i].recipient_key), i);
  }
  std::sort(index.items.begin(), index.items.end());
  std::sort(index.keys.begin(), index.keys.end());
  return index;
}

std::vector<std::size_t> item_places(const StoreState& state,
                                     const StateIndex& index,
                                     std::string_view item_id) {
  return detail::places_of(state.recipients, index.items, item_id,
                           detail::item_of);
}

std::vector<std::size_t> key_places(const StoreState& state,
                                    const StateIndex& index,
                                    std::string_view key) {
  return detail::places_of(state.recipients, index.keys, key, detail::key_of);
}

}  // namespace service::sync::recipient_store
