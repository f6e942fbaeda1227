// The journal's group-commit writer: deliveries recorded for many threads
// (an HTTP server's, say) through one connection of its own.
//
// Threads: `record` may be called from any thread, several at once; the
// writer must outlive every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/recipient_store/delivery_journal.hpp"
#include "sync/recipient_sync/sync_metrics.hpp"

namespace service::sync::recipient_sync {

// Records deliveries for the HTTP threads through one connection of its own
// thread, committing what the threads hand in meanwhile as one transaction:
// one sync to disk for a burst instead of one each, and no thread sleeping
// in SQLite's busy handler behind another. After transactions that
// recorded a new delivery, once their senders are answered and at most once
// a second, it sets `metrics`' queue depth (when given) to the items
// pending, so that /metrics tells it between the worker's batches too.
class JournalWriter {
 public:
  // `path` and `schema` as DeliveryJournal::open takes them.
  JournalWriter(
      std::string path, std::chrono::milliseconds wait,
      SyncMetrics* metrics = nullptr,
      std::string schema = std::string(sync::recipient_store::DEFAULT_SCHEMA));
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();  // records what was handed in, then stops

  // Returns once the delivery is durable (or why it is not); any thread.
  [[nodiscard]] std::expected<sync::recipient_store::Recorded,
                              sync::recipient_store::StoreError>
  record(const sync::recipient_store::Delivery& delivery);

 private:
  struct Waiting;
  void run();

  std::string path_;
  std::string schema_;
  std::chrono::milliseconds wait_;
  SyncMetrics* metrics_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<Waiting*> queue_;
  bool stopping_{false};
  std::thread thread_;
};

}  // namespace service::sync::recipient_sync
