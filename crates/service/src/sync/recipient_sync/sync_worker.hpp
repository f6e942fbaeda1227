// The sync's worker: one thread that reads the items deliveries named, by
// id and in batches, and applies them to the store as partial runs; that
// reads the whole board at start and every `reconcile`; and that hands each
// run's document to the change sink, one at a time.
//
// Threads: `notify`, `status` and `stop` may be called from any thread;
// `start` once, before them. The sinks are called from the worker's thread
// only, one call at a time, never after `stop` returned.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "sync/recipient_sync/sync_metrics.hpp"
#include "sync/recipient_sync/sync_options.hpp"  // SyncOptions, SyncStatus

namespace service::sync::recipient_sync {

class SyncWorker {
 public:
  struct Impl;
  // Borrows `metrics`, which must outlive the worker. The token is read by
  // the caller and handed over; it is never logged.
  SyncWorker(SyncOptions options, std::string token, SyncMetrics& metrics);
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;
  ~SyncWorker();  // stops, as `stop`

  // Opens the store and the journal, asking GitHub nothing; the one-line
  // message says what failed. Then starts the thread, which learns the
  // project's node id unless the store keeps it (one query, tried again on
  // a backoff while GitHub does not answer), then reads what the journal
  // holds from before a restart.
  [[nodiscard]] std::expected<void, std::string> start();
  // The project's node id; empty until known (from the store at `start`, or
  // once GitHub answered). Any thread.
  [[nodiscard]] std::string project_node_id() const;

  // A delivery was recorded in the journal: wake up, gather, read.
  void notify();
  [[nodiscard]] SyncStatus status() const;

  // Calls off every read in progress, its request in flight too (a batch's
  // items stay pending, a reconciliation is given up uncommitted), closes
  // the store and joins the threads; no sink is called after it returns.
  // Idempotent.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::sync::recipient_sync
