// Reads by id: the items a batch names, asked of GitHub in one query, and
// each read item's update time. A read item is not read again within the
// gathering window (see gathering.hpp).
//
// Threads: the worker's thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/recipient_sync/worker/worker_state.hpp"

namespace service::sync::recipient_sync::detail {

// Each read item's update time, by id; views into the read it came from.
using ReadTimes = std::unordered_map<std::string_view, std::string_view>;

// Reads the items `ids` names (at most BATCH_ITEMS), counts the read in the
// metrics and marks each id read for a gathering window. Nullopt when the
// read failed (counted as a failed run and said in the log); the items then
// stay pending.
[[nodiscard]] std::optional<projects::ProjectFetch> read_by_id(
    WorkerState& worker, const std::vector<std::string>& ids);

// The update time of each item `read` holds, by id; borrows `read`.
[[nodiscard]] ReadTimes read_times_of(const projects::ProjectFetch& read);

}  // namespace service::sync::recipient_sync::detail
