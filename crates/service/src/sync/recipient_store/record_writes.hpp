// How a run writes the current records: what differs from the state the
// write session holds, as updates, inserts, deletes, another order and the
// versions of the keys whose last record differs. Over any engine's run
// writer, inside the session's open transaction, on its thread; the states are
// borrowed for the call. Private to the store.
#pragma once

#include <expected>
#include <span>

#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/partial_edit.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store::detail {

// Makes the held records `after`: updates those that differ, inserts the
// new, deletes the gone, writes another order, and queues a version for
// each key whose last record differs. The versions borrow from `before`
// and `after` until the writer flushes.
[[nodiscard]] std::expected<void, StoreError> write_records(
    RunWriter& writer, const StoreState& before,
    std::span<const Recipient> after);

// The same for a partial run laid out against `before` (indexed by
// `index`): costs what the run names and writes, and fills the ids of
// `layout.edit`. The same records, order and versions as write_records of
// merge_partial's result, but that records of an item not named keep
// their ids where the whole comparison might trade them.
[[nodiscard]] std::expected<void, StoreError> write_partial_records(
    RunWriter& writer, const StoreState& before, const StateIndex& index,
    PartialLayout& layout);

}  // namespace service::sync::recipient_store::detail
