// The sync's worker: one thread that reads the items deliveries named, by
// id and in batches, and applies them to the store as partial runs; that
// reads the whole board at start and every `reconcile`; and that hands each
// run's document to the change sink, one at a time.
//
// Threads: `notify`, `status` and `stop` may be called from any thread;
// `start` once, before them. The sinks are called from the worker's thread
// only, one call at a time, never after `stop` returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/recipient_store.hpp"
#include "sync/recipient_sync/sync_metrics.hpp"

namespace service::sync::recipient_sync {

enum class LogLevel {
  Error,  // a read, a write or a commit failed; what failed stays pending
  Info,   // a run applied
};

struct SyncOptions {
  std::string github{};  // "OWNER/NUMBER", an organization's project
  std::string github_endpoint{"https://api.github.com"};
  std::string store{};  // the recipients' store; made when missing
  // Where pending deliveries are kept, apart from the store's write lock;
  // empty: the store's path with ".deliveries" added.
  std::string journal{};
  // A burst of deliveries gathers for this long into one read by id.
  std::chrono::milliseconds gather_delay{std::chrono::milliseconds(250)};
  // A whole read of the board this often; one at start unless the store's
  // last whole read is more recent than this.
  std::chrono::seconds reconcile{std::chrono::hours(1)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // How long a run waits for the store's write lock.
  std::chrono::milliseconds wait_lock{std::chrono::seconds(30)};
  // One line for each run and each failure; none when empty. Never holds
  // the token.
  std::function<void(LogLevel level, std::string_view line)> log{};
  // Called once, from the worker's thread, when GitHub answers the first
  // question with a refusal no retry mends (the token refused, the project
  // unknown), with the one-line message; the worker goes on trying on its
  // backoff. Empty: only logged.
  std::function<void(std::string_view message)> on_refused{};
  // Each committed run's JSON document (as a run of the tool writes it),
  // after the commit; documents are made only when this is set.
  std::function<void(std::int64_t run, std::string document)> on_change{};
};

// The journal `options` name, or the store's path with ".deliveries" added.
[[nodiscard]] inline std::string journal_path(const SyncOptions& options) {
  return options.journal.empty() ? options.store + ".deliveries"
                                 : options.journal;
}

// What a health check tells.
struct SyncStatus {
  std::optional<sync::recipient_store::Time> last_run{};  // succeeded
  std::optional<sync::recipient_store::Time> last_reconciliation{};
  bool reconciliation_failed{false};   // the last one failed
  bool reconciliation_overdue{false};  // none succeeded within 2 x reconcile
  // None in the store's history yet: since when the worker waits for one.
  std::optional<sync::recipient_store::Time> no_reconciliation_since{};
};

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
