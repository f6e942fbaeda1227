// The item times a run writes: when GitHub last updated each item, as the
// store holds it; which to write is found engine-free. SQLite's writes are over
// the write session's connection, inside its open transaction, on its thread.
// Private to the store.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"
#include "sync/recipient_store/writer.hpp"

namespace service::sync::recipient_store::detail {

// What makes the held item times those of `times`: the given times to
// write (new or different) and the held ids to drop.
struct ItemTimeDiff {
  std::vector<const ItemTime*> write{};  // borrowed from `times`
  std::vector<std::string> drop{};
};
// Builds the diff of `times` (the last of a repeated id counts) against the
// held times, which `next_held(id, time)` gives one at a time in ascending
// id order (false: no more; the views last until the next call). One pass
// over the held ones beside the given ones sorted; engine-free.
template <typename NextHeld>
[[nodiscard]] ItemTimeDiff diff_item_times(std::span<const ItemTime> times,
                                           const NextHeld& next_held);
[[nodiscard]] std::vector<const ItemTime*> latest_by_id(
    std::span<const ItemTime> times);

// The time held for each of `item_ids`, none for an item it holds none of;
// on any connection, inside a transaction or not.
[[nodiscard]] std::expected<std::vector<std::optional<std::string>>, StoreError>
read_item_times(StoreConnection& c, std::span<const std::string> item_ids);

// Makes the held item times those of `times` (the last of a repeated id
// counts): one pass over the held ones in id order beside the given ones
// sorted, then only the differences are written.
[[nodiscard]] std::expected<void, StoreError> replace_item_times(
    StoreConnection& c, Writer& writer, std::span<const ItemTime> times);

// Writes each of `times` whose item holds another time or none.
[[nodiscard]] std::expected<void, StoreError> update_item_times(
    Writer& writer, std::span<const ItemTime> times);

template <typename NextHeld>
ItemTimeDiff diff_item_times(std::span<const ItemTime> times,
                             const NextHeld& next_held) {
  const std::vector<const ItemTime*> given = latest_by_id(times);
  ItemTimeDiff diff;
  std::size_t at = 0;
  std::string_view id;
  std::string_view time;
  while (next_held(id, time)) {
    while (at < given.size() && std::string_view(given[at]->item_id) < id) {
      diff.write.push_back(given[at++]);
    }
    if (at < given.size() && given[at]->item_id == id) {
      if (given[at]->updated_at != time) diff.write.push_back(given[at]);
      ++at;
    } else {
      diff.drop.emplace_back(id);
    }
  }
  diff.write.insert(diff.write.end(), given.begin() + static_cast<long>(at),
                    given.end());
  return diff;
}

}  // namespace service::sync::recipient_store::detail
