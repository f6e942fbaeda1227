// The worker's state, shared by its mechanisms: the thread and its loop
// (sync_worker.cpp), gathering (gathering.hpp), reads by id
// (read_by_id.hpp), partial runs (partial_run.hpp) and reconciliation
// (reconciliation.hpp). Internal to the library.
//
// Threads: the worker's thread owns every field not marked otherwise; the
// fields marked "guarded by mutex" are shared with the caller's threads and
// the whole reads' thread, and `giving_up` is read from any.
//
// Where the worker writes to the store: `start` opens it (making it when
// missing) and `learn_project` keeps the project's meta (sync_worker.cpp),
// `apply_batch` a batch's session and commit (partial_run.cpp), and a
// reconciliation its own (reconciliation.cpp). Where it reads the journal:
// `work` (sync_worker.cpp), `begin_whole_read` (reconciliation.cpp) and
// `refresh_queue_depth` (here); it writes to it in `settle` and after a
// reconciliation's commit.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/backoff.hpp"
#include "sync/github_ingest.hpp"
#include "sync/github_projects.hpp"
#include "sync/recipient_store/delivery_journal.hpp"
#include "sync/recipient_store/worker_lease.hpp"
#include "sync/recipient_sync/sync_metrics.hpp"
#include "sync/recipient_sync/sync_options.hpp"

namespace service::sync::recipient_sync::detail {

namespace ingest = sync::github_ingest;
namespace projects = sync::github_projects;
namespace store = sync::recipient_store;

// Ids a read by id asks at once: GitHub's most for one query.
inline constexpr std::size_t BATCH_ITEMS = 100;
// Gathering a burst lasts at most this many gathering delays.
inline constexpr int GATHER_BOUND = 4;
// A failed batch or reconciliation is tried again after this, doubled each
// time up to the cap.
inline constexpr std::chrono::milliseconds FIRST_BACKOFF{1000};
inline constexpr std::chrono::milliseconds MOST_BACKOFF{
    std::chrono::minutes(5)};
// A server that waits for its turn connects its store again at most this
// far apart while the database is away.
inline constexpr std::chrono::milliseconds WATCH_BACKOFF{
    std::chrono::seconds(30)};

// Now, to the store's millisecond.
[[nodiscard]] inline store::Time store_now() {
  return std::chrono::floor<std::chrono::milliseconds>(store::Clock::now());
}

[[nodiscard]] inline std::int64_t unix_ms(store::Time time) {
  return time.time_since_epoch().count();
}

// What the worker's mechanisms share; SyncWorker's Impl is one.
struct WorkerState {
  WorkerState(SyncOptions sync_options, std::string token_text,
              SyncMetrics& counters)
      : options(std::move(sync_options)),
        token(std::move(token_text)),
        metrics(counters),
        transport({.request_timeout = options.request_timeout}),
        source(transport, source_options()) {}

  projects::ProjectSourceOptions source_options() {
    projects::ProjectSourceOptions out{
        .endpoint = options.github_endpoint,
        .token = token,
        .columns = {ingest::MAPPED_COLUMNS.begin(),
                    ingest::MAPPED_COLUMNS.end()}};
    out.request_timeout = options.request_timeout;
    // Waits end early when the worker stops; every read in progress is then
    // called off, its request in flight too, and given up uncommitted: what
    // a batch read stays pending in the journal.
    out.sleep = [this](std::chrono::milliseconds wait) { pause(wait); };
    out.cancelled = [this] { return giving_up.load(); };
    return out;
  }

  // The thread and its loop, in sync_worker.cpp.
  std::expected<void, std::string> start();
  // Asks GitHub for the project's node id and keeps it in the store; false
  // when GitHub did not answer (said in the log).
  bool learn_project();
  [[nodiscard]] std::string project_id() const {
    const std::lock_guard lock(mutex);
    return project_node_id;
  }
  bool told_refused{false};  // on_refused was called; the worker's thread's
  // Where the store keeps the node id of this OWNER/NUMBER, and whether a
  // user owns it.
  [[nodiscard]] std::string project_meta_name() const {
    return "github_project_node_id " + options.github;
  }
  [[nodiscard]] std::string owner_meta_name() const {
    return "github_project_owner " + options.github;
  }
  void tell_user_owned() const;
  void loop();
  // Commits a whole read that came back, starts one when due, and applies
  // what is pending; false when a batch failed and is to be tried again
  // after a backoff.
  bool work();
  // Beside a PostgreSQL store, after a failure: the store and the journal
  // connected again (said in the log when the database is still away).
  void reopen();
  // Settles a batch's deliveries; false when the journal failed.
  bool settle(const std::vector<store::PendingItem>& items);
  [[nodiscard]] bool whole_read_back() const {
    const std::lock_guard lock(mutex);
    return whole_read.has_value();
  }
  void pause(std::chrono::milliseconds wait);
  void log(const std::string& line, bool error = false) const {
    if (options.log)
      options.log(error ? LogLevel::Error : LogLevel::Info, line);
  }
  [[nodiscard]] bool reconcile_due() const {
    return !whole_reading && std::chrono::system_clock::now() >= next_reconcile;
  }
  // A read's items and GitHub points, in the metrics.
  void count_read(const projects::ProjectFetch& read, std::size_t items) {
    metrics.items_read += items;
    metrics.github_points_spent +=
        static_cast<std::uint64_t>(std::max<long long>(read.cost.points, 0));
    if (read.cost.remaining) {
      metrics.github_points_left.store(*read.cost.remaining);
    }
  }
  [[nodiscard]] store::RunInfo run_info(store::Time started,
                                        const projects::ProjectFetch& read,
                                        std::size_t warnings) const {
    return {.started_at = started,
            .source = options.github,
            .warnings = static_cast<std::int64_t>(warnings),
            .github_requests = static_cast<std::int64_t>(read.cost.requests),
            .github_points = read.cost.points};
  }
  void refresh_queue_depth() {
    const std::lock_guard counting(metrics.queue_depth_refresh);
    if (auto count = journal->pending_count()) {
      metrics.queue_depth.store(*count);
    }
  }
  // The state as the last commit left it, for the next write session, and
  // its index for the batches after it.
  void reread_state() {
    if (auto state = db->read_state()) {
      base = std::move(*state);
      index = store::index_state(base);
    } else {
      log("serve: " + state.error().message, true);
    }
  }

  SyncOptions options;
  std::string token;
  SyncMetrics& metrics;
  std::string owner;
  std::string number;
  projects::CurlTransport transport;
  projects::GitHubProjectSource source;
  // Empty until known: from the store at start, or once GitHub answered;
  // guarded by mutex once the thread runs.
  std::string project_node_id;
  std::optional<store::Store> db;
  std::optional<store::DeliveryJournal> journal;
  store::StoreState base;  // the worker's thread only, once started
  // Where base's records sit; a batch's commit keeps both current.
  store::StateIndex index;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool notified{false};                // guarded by mutex
  bool stopping{false};                // guarded by mutex
  std::atomic<bool> giving_up{false};  // stopping: a whole read ends
  SyncStatus status;  // guarded by mutex; `overdue` computed when asked
  std::chrono::system_clock::time_point started_at{};
  std::chrono::system_clock::time_point next_reconcile{};
  sync::Backoff reconcile_backoff{FIRST_BACKOFF, MOST_BACKOFF};  // whole reads
  std::thread thread;
  // Items read by id, until when they are not read again: a burst of
  // deliveries of one item, replays too, costs a read a gathering window.
  // The worker's thread's.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point>
      recently_read;
  // The earliest end of a window an item waits for.
  std::optional<std::chrono::steady_clock::time_point> deferred_until;

  // The whole read in progress, one at a time, on a thread that lives as
  // long as the worker: the allocator kept much of each read made on a
  // thread of its own, which then ended. Asked for and what it fetched, once
  // back: guarded by mutex. The rest is the worker's thread's.
  std::thread whole_thread;
  bool whole_wanted{false};
  std::optional<std::expected<projects::ProjectFetch, ingest::SourceError>>
      whole_read;
  bool whole_reading{false};  // begun, not yet committed or failed
  store::Time whole_started{};
  // Deliveries recorded before it began, which its commit settles.
  std::vector<store::PendingItem> whole_covered;
  // Items batches applied since it began: the store's state of each is
  // from a read later than the whole read's start.
  std::unordered_set<std::string> applied_meanwhile;
  // The turn (turn.hpp), beside a PostgreSQL store that several servers may
  // share: `shared` and `instance` are set at start; the lease is the
  // lease's thread's; turn_* are guarded by mutex; fenced_generation is the
  // worker's thread's, the generation its store's writes are fenced with.
  bool shared{false};
  std::string instance;
  std::optional<store::WorkerLease> lease;
  std::thread lease_thread;
  std::int64_t turn_generation{0};  // 0: the lease is another's or unknown
  std::chrono::steady_clock::time_point turn_until{};
  std::string turn_worker;  // the lease's holder, as last read
  std::int64_t fenced_generation{0};
  // While another works: when the store is next connected again after a
  // failed look, and the backoff of those tries. The worker's thread's.
  std::chrono::steady_clock::time_point reopen_at{};
  sync::Backoff reopen_backoff{FIRST_BACKOFF, WATCH_BACKOFF};

  // Items a batch found missing while a whole read was in progress. Its
  // commit keeps the batch's answer, though the read may have found the item
  // later (a new item answered from behind); each is read by id again once
  // the whole read is over.
  std::unordered_set<std::string> read_again;
};

}  // namespace service::sync::recipient_sync::detail
