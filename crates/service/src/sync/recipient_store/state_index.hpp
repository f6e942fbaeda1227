// The kept index of a state's records (StateIndex, index_state): each list
// pairs a text's hash with a position, sorted, so that the index copies no
// text. Pure, no SQLite; used on the thread that owns the state it indexes.
// Private to the store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/github_ingest/records.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store::detail {

// The hash an index keeps of an item id or a key.
[[nodiscard]] inline std::size_t text_hash(std::string_view text) {
  return github_ingest::TextHash{}(text);
}

// The field of a record that each of StateIndex's lists is by.
[[nodiscard]] inline std::string_view item_of(const Recipient& record) {
  return record.source_row_id;
}
[[nodiscard]] inline std::string_view key_of(const Recipient& record) {
  return record.recipient_key;
}

// The positions under `name`'s hash in `places` whose record's field
// (`of`) holds `name`, ascending; `places` indexes `records`.
template <typename Field>
[[nodiscard]] std::vector<std::size_t> places_of(
    std::span<const Recipient> records, const StateIndex::Places& places,
    std::string_view name, Field of) {
  const std::size_t hash = text_hash(name);
  std::vector<std::size_t> found;
  for (auto it = std::lower_bound(places.begin(), places.end(),
                                  std::pair<std::size_t, std::size_t>(hash, 0));
       it != places.end() && it->first == hash; ++it) {
    if (of(records[it->second]) == name) found.push_back(it->second);
  }
  return found;
}

// A list's entry: a text's hash and a position.
using Place = std::pair<std::size_t, std::size_t>;

// A position that moved_places drops.
inline constexpr std::size_t NOT_KEPT = static_cast<std::size_t>(-1);

// Merges `added` (any order) into the sorted `places`: one pass over
// `places` and a sort of `added`, whatever their counts.
void add_places(StateIndex::Places& places, StateIndex::Places added);

// Removes from the sorted `places` each of `removed` (any order) it holds,
// in one pass.
void remove_places(StateIndex::Places& places, StateIndex::Places removed);

// Moves each place of the sorted `places` to `moved_to[position]`, drops
// those mapped to NOT_KEPT, and merges `added` in. `moved_to` keeps the
// order of the positions it keeps, so the list stays sorted without a sort.
void move_places(StateIndex::Places& places,
                 std::span<const std::size_t> moved_to,
                 StateIndex::Places added);

}  // namespace service::sync::recipient_store::detail
