// A partial run laid out against the state it is applied to, by positions
// in that state's records, and applied to a kept state and its index at
// commit. Pure, no SQLite; used on the write session's thread. Private to
// the store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store::detail {

// What a partial run's commit applies to a kept state.
struct PartialEdit {
  // Each held item the run names: its held positions (all of them leave)
  // and the records that take the place of the first, in their order.
  struct Block {
    std::vector<std::size_t> held{};
    std::vector<std::size_t> written{};  // into `records` below
  };
  std::vector<Block> blocks{};          // by first held position
  std::vector<std::size_t> appended{};  // of items not held, in their order
  std::vector<Recipient> records{};     // the run's records, owned
  std::vector<std::int64_t> ids{};      // each record's id, once written
  // No held position moves: each block holds as many records as it leaves,
  // in one run of positions, and new items go at the end.
  bool in_place = true;
};

// Counts the elements of the ascending `sorted` below `value`.
[[nodiscard]] inline std::size_t count_below(
    std::span<const std::size_t> sorted, std::size_t value) {
  return static_cast<std::size_t>(
      std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

// One record of a partial run, in the order of the state after it.
struct Placed {
  std::size_t record = 0;  // into PartialEdit::records
  std::size_t at = 0;      // its position after the run
  std::size_t gap = 0;     // the held records of other items before it
};

// A partial run against one state, as merge_partial would place it.
struct PartialLayout {
  PartialEdit edit{};
  std::vector<std::size_t> dropped{};   // the named items' held positions
  std::vector<std::size_t> block_at{};  // each block's first held position
  // The records of the blocks before each block; one more: of all blocks.
  std::vector<std::size_t> added_before{};
  std::vector<Placed> placed{};  // the run's records, in their order after
  std::size_t size_after = 0;

  // Where the held record at `position`, of an item not named, goes.
  [[nodiscard]] std::size_t after_of(std::size_t position) const {
    return position - count_below(dropped, position) +
           added_before[count_below(block_at, position)];
  }
};

// Lays out the run that names `item_ids` and reads `records` (copied into
// the edit) against `state`, whose index is `index`; costs what the run
// names, not the count of records held.
[[nodiscard]] PartialLayout lay_out_partial(
    const StoreState& state, const StateIndex& index,
    std::span<const std::string> item_ids, std::span<const Recipient> records);

// Walks the state `edit` leaves of `count` held records, in its order:
// `held(j)` for each held position that stays, `written(r)` for each of the
// edit's records. A pass over every held position.
template <typename Held, typename Written>
void walk_after(const PartialEdit& edit, std::size_t count, const Held& held,
                const Written& written) {
  std::vector<char> leaves(count, 0);
  for (const PartialEdit::Block& block : edit.blocks) {
    for (const std::size_t at : block.held) leaves[at] = 1;
  }
  std::size_t next_block = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (next_block < edit.blocks.size() &&
        edit.blocks[next_block].held.front() == j) {
      for (const std::size_t r : edit.blocks[next_block].written) written(r);
      ++next_block;
    }
    if (leaves[j]) continue;
    held(j);
  }
  for (const std::size_t r : edit.appended) written(r);
}

// Brings `state` and `index` to what `edit` made of them in run `run_id`,
// moving the edit's records out: in place when no held record moves, else
// by moving every record once; the index's lists take the run's places in
// one pass each, never sorted again whole.
void apply_edit(StoreState& state, StateIndex& index, PartialEdit& edit,
                std::int64_t run_id);

}  // namespace service::sync::recipient_store::detail
