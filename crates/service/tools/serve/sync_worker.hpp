// The server's worker: one thread that reads the items deliveries named, by
// id and in batches, and applies them to the store as partial runs; that
// reads the whole board at start and every `reconcile`; and that hands each
// run's document to --on-change, one at a time.
//
// Threads: `notify`, `status` and `stop` may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "serve/serve_metrics.hpp"
#include "serve/serve_options.hpp"
#include "sync/recipient_store.hpp"

namespace service::tools {

// What /healthz tells.
struct ServeStatus {
  std::optional<sync::recipient_store::Time> last_run{};  // succeeded
  std::optional<sync::recipient_store::Time> last_reconciliation{};
  bool reconciliation_failed{false};   // the last one failed
  bool reconciliation_overdue{false};  // none succeeded within 2 x reconcile
};

class SyncWorker {
 public:
  struct Impl;
  // Borrows `metrics`, which must outlive the worker. The token is read by
  // the caller and handed over; it is never logged.
  SyncWorker(const ServeOptions& options, std::string token,
             ServeMetrics& metrics);
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;
  ~SyncWorker();  // stops, as `stop`

  // Learns the project's node id (one query) and opens the store and the
  // journal; the one-line message says what failed. Then starts the thread,
  // which reads what the journal holds from before a restart first.
  [[nodiscard]] std::expected<void, std::string> start();
  // The project's node id, known once `start` succeeded.
  [[nodiscard]] const std::string& project_node_id() const;

  // A delivery was recorded in the journal: wake up, gather, read.
  void notify();
  [[nodiscard]] ServeStatus status() const;

  // Finishes the batch in hand (a reconciliation in progress is given up,
  // uncommitted), closes the store and joins the thread. Idempotent.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::tools
