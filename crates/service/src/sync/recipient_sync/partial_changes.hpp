// The changes of a partial run, computed over the records it touches only:
// a batch of a few items against a store of many would otherwise compare
// every record twice.
//
// Pure functions over borrowed records; safe from any thread.
#pragma once

#include <span>
#include <string>

#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_sync {

// compute_changes(state, merge_partial(state.recipients, item_ids,
// records)), without the merge of the whole state: the changes of a key
// depend only on its own records, and only the keys of the named items'
// held records and of `records` can change. `index`, that of `state`,
// finds those records without a pass over the others; one of another
// state (by its run and count of records) is built again first.
[[nodiscard]] sync::recipient_store::RunChanges partial_changes(
    const sync::recipient_store::StoreState& state,
    const sync::recipient_store::StateIndex& index,
    std::span<const std::string> item_ids,
    std::span<const sync::recipient_store::Recipient> records);

// The same, indexing `state` first (one pass over it).
[[nodiscard]] sync::recipient_store::RunChanges partial_changes(
    const sync::recipient_store::StoreState& state,
    std::span<const std::string> item_ids,
    std::span<const sync::recipient_store::Recipient> records);

}  // namespace service::sync::recipient_sync
