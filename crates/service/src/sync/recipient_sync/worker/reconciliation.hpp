// Reconciliation: the whole board read on a thread of its own, so that
// batches go on meanwhile, and committed by the worker's thread as one whole
// run. What batches applied during the read, and items the store holds from
// a later update, keep the store's state; the commit settles every delivery
// recorded before the read began.
//
// Threads: `whole_loop` is the whole reads' thread; the rest the worker's.
#pragma once

#include "sync/recipient_sync/worker/worker_state.hpp"

namespace service::sync::recipient_sync::detail {

// Asks the whole reads' thread for a read, noting the deliveries it covers
// and when it began.
void begin_whole_read(WorkerState& worker);

// The whole reads' thread: one read each time one is asked for, handed back
// in `whole_read`, until the worker stops.
void whole_loop(WorkerState& worker);

// Commits the read that came back (a whole run) and sets when the next is
// due: after `reconcile`, or after a backoff when it failed.
void finish_whole_read(WorkerState& worker);

}  // namespace service::sync::recipient_sync::detail
