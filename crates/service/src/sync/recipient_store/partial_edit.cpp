// A partial run's layout against a held state, and its edit of a kept state
// and index.
#include "sync/recipient_store/partial_edit.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "sync/recipient_store/state_index.hpp"

namespace service::sync::recipient_store::detail {

// Groups the records by item, finds each item's held positions through the index, then walks the
// resulting blocks in state order to work out where each record lands. Nothing in `state` or
// `index` changes here.
PartialLayout lay_out_partial(const StoreState& state, const StateIndex& index,
                              std::span<const std::string> item_ids,
                              std::span<const Recipient> records) {
  PartialLayout out;
  PartialEdit& edit = out.edit;
  std::unordered_map<std::string_view, std::vector<std::size_t>> read;
  // A named item gets an entry even when no record was read for it, so that its held records are
  // still dropped.
  for (const std::string& id : item_ids) read.try_emplace(id);
  for (std::size_t i = 0; i < records.size(); ++i) {
    read[records[i].source_row_id].push_back(i);
  }
  for (auto& [item, written] : read) {
    std::vector<std::size_t> held =
        places_of(state.recipients, index.items, item, item_of);
    if (held.empty()) continue;
    out.dropped.insert(out.dropped.end(), held.begin(), held.end());
    // In place needs equal counts and adjacent positions. Held 4, 5, 6 spans 6 - 4 + 1 = 3 for
    // three records and passes; held 4, 6 spans 3 for two and fails.
    if (written.size() != held.size() ||
        held.back() - held.front() + 1 != held.size()) {
      edit.in_place = false;
    }
    edit.blocks.push_back(
        {.held = std::move(held), .written = std::move(written)});
  }
  std::sort(out.dropped.begin(), out.dropped.end());
  // The map yields items in no useful order, while walk_after and the running sums below need
  // blocks by first held position.
  std::sort(edit.blocks.begin(), edit.blocks.end(),
            [](const PartialEdit::Block& a, const PartialEdit::Block& b) {
              return a.held.front() < b.held.front();
            });
  // New items are gathered from `records` itself, not from the map, to keep the order they were
  // read in.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (places_of(state.recipients, index.items, records[i].source_row_id,
                  item_of)
            .empty()) {
      edit.appended.push_back(i);
    }
  }
  edit.records.assign(records.begin(), records.end());
  edit.ids.assign(records.size(), 0);

  std::size_t added = 0;
  out.block_at.reserve(edit.blocks.size());
  out.added_before.reserve(edit.blocks.size() + 1);
  for (const PartialEdit::Block& block : edit.blocks) {
    const std::size_t at = block.held.front();
    // Say 2 and 3 are held by one block and 5 by the next, and the first writes one record. At 5
    // the gap is 5 - 2 = 3, and the second block's first record lands at 3 + 1 + 0 = 4.
    const std::size_t gap = at - count_below(out.dropped, at);
    out.block_at.push_back(at);
    out.added_before.push_back(added);
    for (std::size_t t = 0; t < block.written.size(); ++t) {
      out.placed.push_back(
          {.record = block.written[t], .at = gap + added + t, .gap = gap});
    }
    added += block.written.size();
  }
  // The extra entry serves after_of for a position behind the last block, where count_below
  // returns the number of blocks.
  out.added_before.push_back(added);
  const std::size_t gap_end = state.recipients.size() - out.dropped.size();
  for (std::size_t t = 0; t < edit.appended.size(); ++t) {
    out.placed.push_back({.record = edit.appended[t],
                          .at = gap_end + added + t,
                          .gap = gap_end});
  }
  out.size_after = gap_end + added + edit.appended.size();
  return out;
}

void apply_edit(StoreState& state, StateIndex& index, PartialEdit& edit,
                std::int64_t run_id) {
  StateIndex::Places added_items;
  StateIndex::Places added_keys;
  if (edit.in_place) {
    StateIndex::Places removed_keys;
    for (const PartialEdit::Block& block : edit.blocks) {
      for (std::size_t t = 0; t < block.held.size(); ++t) {
        const std::size_t at = block.held[t];
        Recipient& record = edit.records[block.written[t]];
        Recipient& slot = state.recipients[at];
        // Only the key list can change here: a slot keeps its item, so the item list already holds
        // the right place.
        if (slot.recipient_key != record.recipient_key) {
          removed_keys.emplace_back(text_hash(slot.recipient_key), at);
          added_keys.emplace_back(text_hash(record.recipient_key), at);
        }
        // Both keys were hashed above, before this move empties the edit's record.
        slot = std::move(record);
        state.record_ids[at] = edit.ids[block.written[t]];
      }
    }
    for (const std::size_t r : edit.appended) {
      const std::size_t at = state.recipients.size();
      Recipient& record = edit.records[r];
      added_items.emplace_back(text_hash(record.source_row_id), at);
      added_keys.emplace_back(text_hash(record.recipient_key), at);
      state.recipients.push_back(std::move(record));
      state.record_ids.push_back(edit.ids[r]);
    }
    remove_places(index.keys, std::move(removed_keys));
    add_places(index.keys, std::move(added_keys));
    add_places(index.items, std::move(added_items));
    state.last_run = run_id;
    index.last_run = run_id;
    index.records = state.recipients.size();
    return;
  }
  const std::size_t held = state.recipients.size();
  std::vector<Recipient> recipients;
  std::vector<std::int64_t> ids;
  // A position that stays NOT_KEPT is one whose record left; move_places needs this to tell it
  // from a moved one.
  std::vector<std::size_t> moved_to(held, NOT_KEPT);
  recipients.reserve(held + edit.records.size());
  ids.reserve(held + edit.records.size());
  walk_after(
      edit, held,
      [&](std::size_t j) {
        // The size before the push is the record's new position. With 1 dropped from 0, 1, 2 and
        // nothing written, position 2 maps to 1.
        moved_to[j] = recipients.size();
        recipients.push_back(std::move(state.recipients[j]));
        ids.push_back(state.record_ids[j]);
      },
      [&](std::size_t r) {
        Recipient& record = edit.records[r];
        added_items.emplace_back(text_hash(record.source_row_id),
                                 recipients.size());
        added_keys.emplace_back(text_hash(record.recipient_key),
                                recipients.size());
        recipients.push_back(std::move(record));
        ids.push_back(edit.ids[r]);
      });
  state.recipients = std::move(recipients);
  state.record_ids = std::move(ids);
  state.last_run = run_id;
  move_places(index.items, moved_to, std::move(added_items));
  move_places(index.keys, moved_to, std::move(added_keys));
  index.last_run = run_id;
  index.records = state.recipients.size();
}

}  // namespace service::sync::recipient_store::detail
