// Gathering: of the items deliveries left pending, those to read by id now.
// An item read within the last gathering window waits for the window's end,
// so that a burst of deliveries of one item, replays too, costs one read;
// a delivery the store's item times overtook is settled unread.
//
// Threads: the worker's thread only.
#pragma once

#include <optional>
#include <vector>

#include "sync/recipient_sync/worker/worker_state.hpp"

namespace service::sync::recipient_sync::detail {

// Up to a batch of `items` (as the journal lists them, oldest first), not
// read within the last gathering window; sets `deferred_until` to the
// earliest end of a window an item waits for. Settles those whose
// deliveries the store's item times overtook; nullopt when the store or the
// journal failed (said in the log).
[[nodiscard]] std::optional<std::vector<store::PendingItem>> to_read(
    WorkerState& worker, std::vector<store::PendingItem> items);

}  // namespace service::sync::recipient_sync::detail
