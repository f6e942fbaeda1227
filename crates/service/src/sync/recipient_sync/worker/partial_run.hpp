// Partial runs: a batch of pending items read by id and applied to the store
// as one run over those items alone, in a write session kept from the last
// commit (the store's state and its index are not read back). A record the
// store holds from a later update than the read stays; a read that changed
// no record keeps its item times and makes no run.
//
// Threads: the worker's thread only; the change sink is called from it,
// after the commit.
#pragma once

#include <vector>

#include "sync/recipient_sync/worker/worker_state.hpp"

namespace service::sync::recipient_sync::detail {

// Reads and applies one batch of pending items, then settles their
// deliveries; false when the read, the write or the journal failed (the
// items stay pending; said in the log). While a whole read is in progress,
// an item the read did not find is noted to be read again after it.
[[nodiscard]] bool apply_batch(WorkerState& worker,
                               const std::vector<store::PendingItem>& items);

}  // namespace service::sync::recipient_sync::detail
