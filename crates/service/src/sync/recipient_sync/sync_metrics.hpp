// The sync's counters, plain numbers the caller reads whenever it likes (to
// render them for its monitoring, say). The worker and the journal's writer
// add to their own; the delivery counters are for the caller's HTTP side,
// which alone knows how it answered.
//
// Threads: every counter is atomic; any thread may add or read at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace service::sync::recipient_sync {

struct SyncMetrics {
  // Deliveries: recorded, already recorded (same X-GitHub-Delivery), and
  // refused by reason.
  std::atomic<std::uint64_t> deliveries_accepted{0};
  std::atomic<std::uint64_t> deliveries_duplicate{0};
  std::atomic<std::uint64_t> refused_signature{0};  // 401
  std::atomic<std::uint64_t> refused_too_large{0};  // 413
  std::atomic<std::uint64_t> refused_malformed{0};  // 400
  std::atomic<std::uint64_t> ignored{0};  // 204: another project or event
  std::atomic<std::uint64_t> failed{0};   // 500/503: not recorded
  // The worker's side.
  std::atomic<std::uint64_t> items_read{0};
  std::atomic<std::uint64_t> github_points_spent{0};
  std::atomic<std::int64_t> github_points_left{-1};  // -1: not known yet
  std::atomic<std::int64_t> queue_depth{0};          // items pending
  // Held while counting the pending items and storing the count, by the
  // worker and the journal's writer alike: an older count never replaces a
  // newer one.
  std::mutex queue_depth_refresh;
  std::atomic<std::uint64_t> runs_partial{0};
  std::atomic<std::uint64_t> runs_whole{0};
  std::atomic<std::uint64_t> runs_failed{0};
  // Unix time in milliseconds of the last successful reconciliation; 0:
  // none yet.
  std::atomic<std::int64_t> last_reconciliation_ms{0};
};

}  // namespace service::sync::recipient_sync
