// The kept index of a state's records: built in one pass and a sort, and
// kept by merging a run's places into it.
#include "sync/recipient_store/state_index.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace service::sync::recipient_store {

namespace detail {

void add_places(StateIndex::Places& places, StateIndex::Places added) {
  if (added.empty()) return;
  std::sort(added.begin(), added.end());
  // Merged from the back into the room made at the end, equal places held
  // before added ones, as std::inplace_merge would; that one asks for a
  // temporary buffer through an interface C++17 deprecates.
  const std::size_t held = places.size();
  places.resize(held + added.size());
  auto write = places.end();
  auto from_held = places.begin() + static_cast<std::ptrdiff_t>(held);
  auto from_added = added.end();
  while (from_added != added.begin()) {
    if (from_held != places.begin() && *(from_held - 1) > *(from_added - 1)) {
      *--write = *--from_held;
    } else {
      *--write = *--from_added;
    }
  }
}

void remove_places(StateIndex::Places& places, StateIndex::Places removed) {
  if (removed.empty()) return;
  std::sort(removed.begin(), removed.end());
  // The places before the first removed one stay where they are.
  auto kept = std::lower_bound(places.begin(), places.end(), removed.front());
  auto gone = removed.cbegin();
  for (auto it = kept; it != places.end(); ++it) {
    while (gone != removed.cend() && *gone < *it) ++gone;
    if (gone != removed.cend() && *gone == *it) continue;
    *kept++ = *it;
  }
  places.erase(kept, places.end());
}

void move_places(StateIndex::Places& places,
                 std::span<const std::size_t> moved_to,
                 StateIndex::Places added) {
  std::size_t kept = 0;
  for (const Place& place : places) {
    const std::size_t to = moved_to[place.second];
    if (to != NOT_KEPT) places[kept++] = {place.first, to};
  }
  places.resize(kept);
  add_places(places, std::move(added));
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
