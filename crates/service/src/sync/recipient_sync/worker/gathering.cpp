/*
 * Sorts the pending items into three groups: those a later held update overtook are settled
 * unread, those read too lately wait, and the rest go back to the caller, at most one batch of
 * them. An item that waits or does not fit stays in the journal for a later call. The worker's
 * loop uses `deferred_until` to wake when the first wait ends.
 */
#include "sync/recipient_sync/worker/gathering.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

namespace service::sync::recipient_sync::detail {

std::optional<std::vector<store::PendingItem>> to_read(
    WorkerState& worker, std::vector<store::PendingItem> items) {
  using steady = std::chrono::steady_clock;
  const steady::time_point now = steady::now();
  // Windows that have ended are dropped first, so an item still found here has to wait.
  std::erase_if(worker.recently_read,
                [&](const auto& entry) { return entry.second <= now; });
  worker.deferred_until.reset();
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const store::PendingItem& item : items) ids.push_back(item.item_id);
  auto held = worker.db->item_times(ids);
  if (!held) {
    ++worker.metrics.runs_failed;
    worker.log("serve: " + held.error().message + "; kept for a retry", true);
    return std::nullopt;
  }
  // A delivery older than what the store holds was overtaken: a replay of
  // a captured body, say, whose delivery id nobody signed.
  std::vector<store::PendingItem> overtaken;
  std::vector<store::PendingItem> now_read;
  for (std::size_t i = 0; i < items.size(); ++i) {
    store::PendingItem& item = items[i];
    // Strictly older only: a delivery naming 10:00 against a held 10:05 is settled, while one
    // naming 10:05, or a missing time on either side, goes on to the checks below.
    if (item.updated_at && held->at(i) && *item.updated_at < *held->at(i)) {
      overtaken.push_back(std::move(item));
    } else if (const auto until = worker.recently_read.find(item.item_id);
               until != worker.recently_read.end()) {
      worker.deferred_until =
          worker.deferred_until
              ? std::min(*worker.deferred_until, until->second)
              : until->second;
    } else if (now_read.size() < BATCH_ITEMS) {
      now_read.push_back(std::move(item));
    }
  }
  if (!overtaken.empty()) {
    if (!worker.settle(overtaken)) return std::nullopt;
    worker.log(
        "serve: " + std::to_string(overtaken.size()) + " item" +
        (overtaken.size() == 1 ? "" : "s") +
        " not read: the store holds a later update than the deliveries name");
  }
  return now_read;
}

}  // namespace service::sync::recipient_sync::detail
