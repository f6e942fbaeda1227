// The server's counters, shared by the HTTP side and the sync worker, and
// their Prometheus text form for GET /metrics.
//
// Threads: every counter is atomic; any thread may add or read at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace service::tools {

struct ServeMetrics {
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

// The counters in Prometheus's text exposition format, names prefixed with
// "recipient_ingest_"; `now_ms` gives the seconds since the last
// reconciliation.
[[nodiscard]] std::string render_metrics(const ServeMetrics& metrics,
                                         std::int64_t now_ms);

}  // namespace service::tools
