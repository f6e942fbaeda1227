#include "sync/recipient_sync/sync_worker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "sync/backoff.hpp"
#include "sync/github_ingest.hpp"
#include "sync/github_projects.hpp"
#include "sync/recipient_store/delivery_journal.hpp"
#include "sync/recipient_sync/partial_changes.hpp"
#include "sync/time_form.hpp"

namespace service::sync::recipient_sync {
namespace {

namespace ingest = sync::github_ingest;
namespace projects = sync::github_projects;
namespace store = sync::recipient_store;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Ids a read by id asks at once: GitHub's most for one query.
constexpr std::size_t BATCH_ITEMS = 100;
// Gathering a burst lasts at most this many gathering delays.
constexpr int GATHER_BOUND = 4;
// A failed batch or reconciliation is tried again after this, doubled each
// time up to the cap.
constexpr milliseconds FIRST_BACKOFF{1000};
constexpr milliseconds MOST_BACKOFF{std::chrono::minutes(5)};

// Now, to the store's millisecond.
store::Time store_now() {
  return std::chrono::floor<milliseconds>(store::Clock::now());
}

std::int64_t unix_ms(store::Time time) {
  return time.time_since_epoch().count();
}

std::string source_message(const ingest::SourceError& error,
                           std::string_view project) {
  if (std::holds_alternative<ingest::NotFound>(error)) {
    return "GitHub project " + std::string(project) +
           ": not found, or not visible to this token";
  }
  if (std::holds_alternative<ingest::Unauthorized>(error)) {
    return "GitHub project " + std::string(project) +
           ": the token was refused; it needs the read:project scope";
  }
  return std::get<ingest::Transport>(error).message;
}

// The run's JSON document, as the tool's run writes it.
std::string run_document(const ingest::IngestReport& report) {
  std::string out;
  render_report(report, [&](std::string_view bytes) { out += bytes; });
  return out;
}

// The log line of a run: a batch's, or a whole read's ("reconciliation").
std::string run_line(bool whole, const store::RunRecord& run,
                     std::size_t items_read, long long points) {
  const auto count = [](auto n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
  };
  return std::string("serve: ") + (whole ? "reconciliation, " : "") + "run " +
         std::to_string(run.id) + ": " + count(items_read, "item", "items") +
         " read, " + std::to_string(run.new_count) + " new, " +
         std::to_string(run.changed_count) + " changed, " +
         std::to_string(run.removed_count) + " removed; " +
         count(points, "GitHub point", "GitHub points");
}

ingest::SourceFigures figures_of(const projects::ProjectFetch& fetch) {
  return {.requests = fetch.cost.requests,
          .points = fetch.cost.points,
          .left = fetch.cost.remaining,
          .reset = fetch.cost.reset_at,
          .hidden_items = fetch.hidden_items};
}

}  // namespace

struct SyncWorker::Impl {
  Impl(SyncOptions sync_options, std::string token_text, SyncMetrics& counters)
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
    out.sleep = [this](milliseconds wait) { pause(wait); };
    out.cancelled = [this] { return giving_up.load(); };
    return out;
  }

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
  void tell_user_owned() const {
    const long long every = options.reconcile.count();
    const std::string period =
        every % 3600 == 0 ? std::to_string(every / 3600) + " h"
        : every % 60 == 0 ? std::to_string(every / 60) + " min"
                          : std::to_string(every) + " s";
    log("serve: " + options.github +
        " is a user's project, and GitHub sends webhooks for organizations' "
        "projects only: only reconciliation sees its changes, every " +
        period + " (--reconcile)");
  }
  void loop();
  // Commits a whole read that came back, starts one when due, and applies
  // what is pending; false when a batch failed and is to be tried again
  // after a backoff.
  bool work();
  // Reads and applies one batch of pending items; false when it failed
  // (the items stay pending).
  bool apply_batch(const std::vector<store::PendingItem>& items);
  // A batch whose read changed no record: its item times, and no run.
  bool keep_times_only(
      store::WriteSession& session,
      const std::vector<store::PendingItem>& items,
      const std::vector<std::string>& ids,
      const std::unordered_map<std::string_view, std::string_view>& read_times,
      const std::vector<store::ItemTime>& times, long long points);
  // Of pending items, those to read now: up to a batch, not read within the
  // last gathering window. Settles those whose deliveries the store's item
  // times overtook; nullopt when the store or the journal failed.
  std::optional<std::vector<store::PendingItem>> to_read(
      std::vector<store::PendingItem> items);
  // Settles a batch's deliveries; false when the journal failed.
  bool settle(const std::vector<store::PendingItem>& items);
  // Items a batch found missing during a whole read, to read again after.
  void note_missing(
      const std::vector<std::string>& ids,
      const std::unordered_map<std::string_view, std::string_view>& read_times);
  // The whole read's fetch runs on a thread of its own, so that batches go
  // on meanwhile; its commit is the worker's, as every write is.
  void begin_whole_read();
  [[nodiscard]] bool whole_read_back() const {
    const std::lock_guard lock(mutex);
    return whole_read.has_value();
  }
  void finish_whole_read();
  void whole_loop();  // the whole reads' thread
  bool reconcile(
      std::expected<projects::ProjectFetch, ingest::SourceError> fetched);
  void pause(milliseconds wait);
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
  // long as the worker: the allocator kept some 6 MB of each read made on a
  // thread of its own, which then ended, at 50,000 items. Asked for and
  // what it fetched, once back: guarded by mutex. The rest is the worker's
  // thread's.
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
  // Items a batch found missing while a whole read was in progress. Its
  // commit keeps the batch's answer, though the read may have found the item
  // later (a new item answered from behind); each is read by id again once
  // the whole read is over.
  std::unordered_set<std::string> read_again;
};

std::expected<void, std::string> SyncWorker::Impl::start() {
  const std::size_t slash = options.github.find('/');
  if (slash == std::string::npos) {
    return std::unexpected("serve: --github wants OWNER/NUMBER, not " +
                           options.github);
  }
  owner = options.github.substr(0, slash);
  number = options.github.substr(slash + 1);
  // A new store is read whole at once, which is how it gets its recipients.
  auto opened = store::Store::open(options.store,
                                   {.create = true, .check_integrity = true});
  if (!opened) return std::unexpected(std::move(opened.error().message));
  db.emplace(std::move(*opened));
  const std::string journal_file = journal_path(options);
  auto journal_opened =
      store::DeliveryJournal::open(journal_file, options.wait_lock);
  if (!journal_opened) {
    return std::unexpected(std::move(journal_opened.error().message));
  }
  journal.emplace(std::move(*journal_opened));
  auto state = db->read_state();
  if (!state) return std::unexpected(std::move(state.error().message));
  base = std::move(*state);
  // Known from an earlier start, deliveries of other projects are told
  // apart at once, whether GitHub answers or not.
  auto known = db->meta(project_meta_name());
  if (!known) return std::unexpected(std::move(known.error().message));
  if (*known) project_node_id = std::move(**known);
  auto owner_type = db->meta(owner_meta_name());
  if (!owner_type) {
    return std::unexpected(std::move(owner_type.error().message));
  }
  if (owner_type->value_or("") == "User") tell_user_owned();

  // /healthz tells of the runs before a restart too.
  if (base.last_run > 0) {
    auto last = db->runs(base.last_run - 1);
    if (last && !last->empty()) status.last_run = last->back().ended_at;
  }
  // A whole read at start, unless the store had one within `reconcile`.
  started_at = std::chrono::system_clock::now();
  next_reconcile = started_at;
  auto whole = db->last_whole_run();
  if (!whole) return std::unexpected(std::move(whole.error().message));
  if (*whole) {
    const auto ended = (*whole)->ended_at;
    status.last_reconciliation = ended;
    metrics.last_reconciliation_ms.store(unix_ms(ended));
    next_reconcile = std::max<std::chrono::system_clock::time_point>(
        started_at, ended + options.reconcile);
  }
  if (!status.last_reconciliation) {
    log("serve: no reconciliation yet; deliveries are recorded meanwhile and "
        "read once GitHub answers");
  }
  refresh_queue_depth();
  whole_thread = std::thread([this] { whole_loop(); });
  thread = std::thread([this] { loop(); });
  return {};
}

void SyncWorker::Impl::pause(milliseconds wait) {
  std::unique_lock lock(mutex);
  wake.wait_for(lock, wait, [this] { return stopping; });
}

bool SyncWorker::Impl::work() {
  for (;;) {
    // A whole read that came back is committed before the next batch, which
    // then finds the deliveries it covered settled. Asked before each batch:
    // a steady stream of deliveries may never let the journal run empty.
    if (whole_read_back()) finish_whole_read();
    // A whole read that fails is tried again on a backoff of its own; one in
    // progress holds no batch up, and a batch GitHub keeps refusing does not
    // hold it up either.
    if (reconcile_due()) begin_whole_read();
    if (!whole_reading && !read_again.empty()) {
      std::vector<store::PendingItem> again;
      for (auto at = read_again.begin();
           at != read_again.end() && again.size() < BATCH_ITEMS; ++at) {
        // No delivery to settle: `through` 0 settles none.
        again.push_back({.item_id = *at, .last_action = {}, .through = 0});
      }
      if (!apply_batch(again)) return false;
      for (const store::PendingItem& item : again) {
        read_again.erase(item.item_id);
      }
      continue;
    }
    // Deliveries, those from before a restart too; beyond those read too
    // lately, which wait.
    auto pending = journal->pending(BATCH_ITEMS + recently_read.size());
    if (!pending) {
      log("serve: " + pending.error().message, true);
      return false;
    }
    auto items = to_read(std::move(*pending));
    if (!items) return false;
    if (items->empty()) return true;
    const bool applied = apply_batch(*items);
    refresh_queue_depth();
    if (!applied) return false;
    if (whole_reading) {
      for (const store::PendingItem& item : *items) {
        applied_meanwhile.insert(item.item_id);
      }
    }
    const std::lock_guard lock(mutex);
    if (stopping) return true;
  }
}

void SyncWorker::Impl::begin_whole_read() {
  // Deliveries recorded before the whole read began are covered by it: once
  // it is committed they are settled, even those a batch could not read.
  auto covered = journal->pending(std::numeric_limits<std::size_t>::max());
  whole_covered =
      covered ? std::move(*covered) : std::vector<store::PendingItem>{};
  whole_started = store_now();
  applied_meanwhile.clear();
  whole_reading = true;
  {
    const std::lock_guard lock(mutex);
    whole_wanted = true;
  }
  wake.notify_all();
}

void SyncWorker::Impl::whole_loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return stopping || whole_wanted; });
      if (stopping) return;
      whole_wanted = false;
    }
    auto fetched = source.fetch_project(owner, number);
    {
      const std::lock_guard lock(mutex);
      whole_read.emplace(std::move(fetched));
    }
    wake.notify_all();
  }
}

void SyncWorker::Impl::finish_whole_read() {
  std::optional<std::expected<projects::ProjectFetch, ingest::SourceError>>
      fetched;
  {
    const std::lock_guard lock(mutex);
    fetched.swap(whole_read);
  }
  const bool committed = reconcile(std::move(*fetched));
  whole_reading = false;
  applied_meanwhile.clear();
  whole_covered.clear();
  if (committed) {
    reconcile_backoff.reset();
    next_reconcile = std::chrono::system_clock::now() + options.reconcile;
  } else {
    next_reconcile =
        std::chrono::system_clock::now() + reconcile_backoff.failed();
  }
}

bool SyncWorker::Impl::learn_project() {
  // A read of no items asks the project's fields alone: one point.
  auto learned = source.fetch_items(owner, number, {});
  if (!learned) {
    if (giving_up.load()) return false;
    const bool refused =
        !std::holds_alternative<ingest::Transport>(learned.error());
    if (refused && options.on_refused && !told_refused) {
      told_refused = true;
      options.on_refused(source_message(learned.error(), options.github));
    }
    ++metrics.runs_failed;
    {
      const std::lock_guard lock(mutex);
      status.reconciliation_failed = true;
    }
    log("serve: no reconciliation yet (since " +
            sync::format_utc_seconds(
                std::chrono::floor<milliseconds>(started_at)) +
            "): " + source_message(learned.error(), options.github),
        true);
    return false;
  }
  // No run's: the points spent are those the runs record. What is left is
  // news all the same.
  if (learned->cost.remaining) {
    metrics.github_points_left.store(*learned->cost.remaining);
  }
  {
    const std::lock_guard lock(mutex);
    project_node_id = learned->project_id;
  }
  if (learned->user_owned) {
    tell_user_owned();
    if (auto kept = db->set_meta(owner_meta_name(), "User", options.wait_lock);
        !kept) {
      log("serve: " + kept.error().message, true);
    }
  }
  if (auto kept = db->set_meta(project_meta_name(), learned->project_id,
                               options.wait_lock);
      !kept) {
    log("serve: " + kept.error().message, true);
  }
  return true;
}

void SyncWorker::Impl::loop() {
  using steady = std::chrono::steady_clock;
  // Until the project's node id is known, deliveries wait in the journal.
  for (sync::Backoff learning{FIRST_BACKOFF, MOST_BACKOFF};
       project_id().empty() && !learn_project();) {
    pause(learning.failed());
    const std::lock_guard lock(mutex);
    if (stopping) return;
  }
  sync::Backoff backoff{FIRST_BACKOFF, MOST_BACKOFF};
  // After a failure: no work before `retry_at`.
  bool backing_off = false;
  steady::time_point retry_at = steady::now();
  for (;;) {
    {
      const std::lock_guard lock(mutex);
      if (stopping) return;
      notified = false;
    }
    // A due or finished whole read does not wait for a failed batch's
    // backoff.
    if (!backing_off || steady::now() >= retry_at || reconcile_due() ||
        whole_read_back()) {
      if (work()) {
        backoff.reset();
        backing_off = false;
      } else {
        backing_off = true;
        retry_at = steady::now() + backoff.failed();
      }
    }
    // Sleep until a delivery, the next reconciliation (or the whole read in
    // progress coming back) or the retry; then gather what else arrives for
    // `gather_delay`. During a backoff deliveries wait in the journal.
    steady::time_point wake_at =
        whole_reading ? steady::now() + std::chrono::hours(24)
                      : steady::now() + std::chrono::ceil<milliseconds>(
                                            next_reconcile -
                                            std::chrono::system_clock::now());
    if (backing_off) wake_at = std::min(wake_at, retry_at);
    if (deferred_until) wake_at = std::min(wake_at, *deferred_until);
    std::unique_lock lock(mutex);
    const bool woken = wake.wait_until(lock, wake_at, [this] {
      return stopping || notified || whole_read.has_value();
    });
    if (stopping) return;
    // Gathering goes on while deliveries keep coming within the delay of
    // each other, up to a bound: a burst of edits becomes few reads.
    if (woken && notified && !backing_off) {
      const steady::time_point most =
          steady::now() + GATHER_BOUND * options.gather_delay;
      for (;;) {
        notified = false;
        const steady::time_point until =
            std::min(steady::now() + options.gather_delay, most);
        const bool more = wake.wait_until(
            lock, until, [this] { return stopping || notified; });
        if (stopping) return;
        if (!more || steady::now() >= most) break;
      }
    }
  }
}

std::optional<std::vector<store::PendingItem>> SyncWorker::Impl::to_read(
    std::vector<store::PendingItem> items) {
  using steady = std::chrono::steady_clock;
  const steady::time_point now = steady::now();
  std::erase_if(recently_read,
                [&](const auto& entry) { return entry.second <= now; });
  deferred_until.reset();
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const store::PendingItem& item : items) ids.push_back(item.item_id);
  auto held = db->item_times(ids);
  if (!held) {
    log("serve: " + held.error().message, true);
    return std::nullopt;
  }
  // A delivery older than what the store holds was overtaken: a replay of
  // a captured body, say, whose delivery id nobody signed.
  std::vector<store::PendingItem> overtaken;
  std::vector<store::PendingItem> now_read;
  for (std::size_t i = 0; i < items.size(); ++i) {
    store::PendingItem& item = items[i];
    if (item.updated_at && held->at(i) && *item.updated_at < *held->at(i)) {
      overtaken.push_back(std::move(item));
    } else if (const auto until = recently_read.find(item.item_id);
               until != recently_read.end()) {
      deferred_until = deferred_until ? std::min(*deferred_until, until->second)
                                      : until->second;
    } else if (now_read.size() < BATCH_ITEMS) {
      now_read.push_back(std::move(item));
    }
  }
  if (!overtaken.empty()) {
    if (!settle(overtaken)) return std::nullopt;
    log("serve: " + std::to_string(overtaken.size()) + " item" +
        (overtaken.size() == 1 ? "" : "s") +
        " not read: the store holds a later update than the deliveries name");
  }
  return now_read;
}

bool SyncWorker::Impl::apply_batch(
    const std::vector<store::PendingItem>& items) {
  const store::Time started = store_now();
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const store::PendingItem& item : items) ids.push_back(item.item_id);

  auto read = source.fetch_items(owner, number, ids);
  if (!read) {
    ++metrics.runs_failed;
    log("serve: reading " + std::to_string(ids.size()) + " item" +
            (ids.size() == 1 ? "" : "s") + " failed, kept for a retry: " +
            source_message(read.error(), options.github),
        true);
    return false;
  }
  count_read(*read, ids.size());
  const auto window_ends =
      std::chrono::steady_clock::now() + GATHER_BOUND * options.gather_delay;
  for (const std::string& id : ids) recently_read[id] = window_ends;
  // Each read item's update time, by id.
  std::unordered_map<std::string_view, std::string_view> read_times;
  for (std::size_t i = 0; i < read->rows.size(); ++i) {
    read_times.emplace(read->rows[i].row_id, read->updated_at[i]);
  }
  const ingest::RowTable table = ingest::table_of(read->rows);
  ingest::MappedRows mapped = ingest::map_table(table, 1);

  // The session brings `base` to what it commits, without reading it back.
  auto begun = db->begin_kept_write(base, index, options.wait_lock);
  if (!begun) {
    ++metrics.runs_failed;
    log("serve: " + begun.error().message + "; kept for a retry", true);
    return false;
  }
  std::optional<store::WriteSession> session(std::move(*begun));
  auto held = session->item_times(ids);
  if (!held) {
    ++metrics.runs_failed;
    log("serve: " + held.error().message + "; kept for a retry", true);
    return false;
  }
  // A record the store holds from a later update than this read stays: a
  // read that GitHub answered from behind never replaces it.
  std::unordered_set<std::string_view> stale;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto time = read_times.find(ids[i]);
    if ((*held)[i] && time != read_times.end() &&
        std::string_view(*(*held)[i]) > time->second) {
      stale.insert(ids[i]);
    }
  }
  std::vector<std::string> named;
  named.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!stale.contains(id)) named.push_back(id);
  }
  std::vector<store::Recipient> records;
  records.reserve(mapped.recipients.size());
  for (ingest::Recipient& recipient : mapped.recipients) {
    if (!stale.contains(recipient.source_row_id)) {
      records.push_back(std::move(recipient));
    }
  }
  std::vector<store::ItemTime> times;
  times.reserve(read_times.size());
  for (const auto& [id, time] : read_times) {
    if (!stale.contains(id)) {
      times.push_back(
          {.item_id = std::string(id), .updated_at = std::string(time)});
    }
  }
  const store::StoreState& before = session->base();
  store::RunChanges changes =
      partial_changes(before, session->index(), named, records);
  if (changes.keys.new_recipients.empty() &&
      changes.keys.changed_recipients.empty() &&
      changes.keys.removed_recipients.empty() && changes.fields.empty()) {
    return keep_times_only(*session, items, ids, read_times, times,
                           read->cost.points);
  }
  const store::RunInfo info = run_info(started, *read, mapped.warnings.size());
  auto run = session->apply_partial(info, named, records, changes, times);
  if (!run) {
    ++metrics.runs_failed;
    log("serve: " + run.error().message + "; kept for a retry", true);
    return false;
  }
  std::string document;
  if (options.on_change) {
    ingest::IngestReport report = ingest::make_report(
        {.recipients = store::merge_partial(before.recipients, named, records),
         .warnings = std::move(mapped.warnings),
         .changes = changes.keys},
        before.recipients);
    report.notices = ingest::table_notices(table);
    report.source = figures_of(*read);
    document = run_document(report);
  }
  if (auto committed = session->commit(); !committed) {
    ++metrics.runs_failed;
    log("serve: " + committed.error().message + "; kept for a retry", true);
    return false;
  }
  session.reset();
  ++metrics.runs_partial;
  {
    const std::lock_guard lock(mutex);
    status.last_run = run->ended_at;
  }
  const bool settled = settle(items);
  note_missing(ids, read_times);
  log(run_line(false, *run, ids.size(), read->cost.points));
  if (options.on_change) options.on_change(run->id, std::move(document));
  return settled;
}

bool SyncWorker::Impl::keep_times_only(
    store::WriteSession& session, const std::vector<store::PendingItem>& items,
    const std::vector<std::string>& ids,
    const std::unordered_map<std::string_view, std::string_view>& read_times,
    const std::vector<store::ItemTime>& times, long long points) {
  // No run: a read that changed nothing would only crowd the history.
  if (auto kept = session.apply_item_times(times); !kept) {
    ++metrics.runs_failed;
    log("serve: " + kept.error().message + "; kept for a retry", true);
    return false;
  }
  if (auto committed = session.commit(); !committed) {
    ++metrics.runs_failed;
    log("serve: " + committed.error().message + "; kept for a retry", true);
    return false;
  }
  const bool settled = settle(items);
  note_missing(ids, read_times);
  const auto count = [](auto n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
  };
  log("serve: " + count(ids.size(), "item", "items") + " read, no change; " +
      count(points, "GitHub point", "GitHub points"));
  return settled;
}

bool SyncWorker::Impl::settle(const std::vector<store::PendingItem>& items) {
  // Applied, yet still pending: tried again after a backoff, since reading
  // the items again at once would only find them as they are.
  if (auto settled = journal->settle(items); !settled) {
    log("serve: " + settled.error().message + "; tried again later", true);
    return false;
  }
  return true;
}

void SyncWorker::Impl::note_missing(
    const std::vector<std::string>& ids,
    const std::unordered_map<std::string_view, std::string_view>& read_times) {
  if (!whole_reading) return;
  for (const std::string& id : ids) {
    if (!read_times.contains(id)) read_again.insert(id);
  }
}

bool SyncWorker::Impl::reconcile(
    std::expected<projects::ProjectFetch, ingest::SourceError> fetched) {
  const store::Time started = whole_started;
  const auto failed = [&](const std::string& message) {
    // Given up for a stop: nothing failed.
    if (giving_up.load()) return false;
    ++metrics.runs_failed;
    const std::lock_guard lock(mutex);
    status.reconciliation_failed = true;
    log("serve: reconciliation failed: " + message, true);
    return false;
  };
  auto* read = fetched ? &*fetched : nullptr;
  if (!read) return failed(source_message(fetched.error(), options.github));
  count_read(*read, read->rows.size());
  std::vector<std::string> read_ids;
  read_ids.reserve(read->rows.size());
  for (const ingest::IngestRow& row : read->rows)
    read_ids.push_back(row.row_id);
  const ingest::RowTable table = ingest::table_of(read->rows);
  std::vector<ingest::Notice> notices = ingest::table_notices(table);
  for (const std::string& field : read->unreadable_fields) {
    notices.push_back(ingest::unreadable_field_notice(field));
  }
  ingest::MappedRows mapped = ingest::map_table(table, 0);

  auto begun = db->begin_write(base, options.wait_lock);
  if (!begun) return failed(begun.error().message);
  std::optional<store::WriteSession> session(std::move(*begun));
  const store::StoreState& before = session->base();
  // Every item either side names: the read's, and the store's own.
  // The items the store holds records of, found in the same pass.
  std::vector<std::string> all_ids = read_ids;
  std::unordered_set<std::string_view> held_records_of;
  {
    std::unordered_set<std::string_view> seen(read_ids.begin(), read_ids.end());
    for (const store::Recipient& recipient : before.recipients) {
      held_records_of.insert(recipient.source_row_id);
      if (seen.insert(recipient.source_row_id).second) {
        all_ids.push_back(recipient.source_row_id);
      }
    }
  }
  auto held = session->item_times(all_ids);
  if (!held) return failed(held.error().message);
  // Items a batch committed after this read saw them keep the store's
  // records and times: for items the read has, a later updatedAt; for
  // items it has not, an update after the read began.
  // GitHub's form of the time, which sorts as its `updatedAt` texts do.
  const std::string began = sync::format_utc_seconds(started);
  std::unordered_map<std::string_view, std::string_view> read_times;
  for (std::size_t i = 0; i < read->rows.size(); ++i) {
    read_times.emplace(read->rows[i].row_id, read->updated_at[i]);
  }
  // Items a batch applied during the read were read after it began: the
  // store's state of each (records, or none) stays, unless the whole read
  // has a record of it from a later update. Any change after the batch's
  // read came with a delivery this read does not settle.
  std::unordered_set<std::string_view> keep_held;
  for (std::size_t i = 0; i < all_ids.size(); ++i) {
    const auto time = read_times.find(all_ids[i]);
    if (applied_meanwhile.contains(all_ids[i])) {
      const bool read_later = time != read_times.end() &&
                              held_records_of.contains(all_ids[i]) &&
                              (*held)[i] && time->second > *(*held)[i];
      if (!read_later) keep_held.insert(all_ids[i]);
      continue;
    }
    if (!(*held)[i]) continue;
    const std::string_view held_time = *(*held)[i];
    if (time != read_times.end() ? held_time > time->second
                                 : held_time >= began) {
      keep_held.insert(all_ids[i]);
    }
  }
  std::vector<store::Recipient> current;
  std::vector<store::ItemTime> times;
  if (keep_held.empty()) {
    current = std::move(mapped.recipients);
  } else {
    // The store's records of a kept item take the place of the read's.
    std::unordered_map<std::string_view, std::vector<const store::Recipient*>>
        held_records;
    for (const store::Recipient& recipient : before.recipients) {
      if (keep_held.contains(recipient.source_row_id)) {
        held_records[recipient.source_row_id].push_back(&recipient);
      }
    }
    std::unordered_set<std::string_view> placed;
    const auto place = [&](std::string_view id) {
      if (!placed.insert(id).second) return;
      for (const store::Recipient* recipient : held_records[id]) {
        current.push_back(*recipient);
      }
    };
    for (ingest::Recipient& recipient : mapped.recipients) {
      if (keep_held.contains(recipient.source_row_id)) {
        place(recipient.source_row_id);
      } else {
        current.push_back(std::move(recipient));
      }
    }
    // Kept items the read has not, in the store's order, so that a run's
    // order does not hang on a hash set's.
    for (const store::Recipient& recipient : before.recipients) {
      if (keep_held.contains(recipient.source_row_id)) {
        place(recipient.source_row_id);
      }
    }
  }
  for (std::size_t i = 0; i < all_ids.size(); ++i) {
    if (keep_held.contains(all_ids[i])) {
      if ((*held)[i]) {
        times.push_back({.item_id = all_ids[i], .updated_at = *(*held)[i]});
      }
    } else if (const auto time = read_times.find(all_ids[i]);
               time != read_times.end()) {
      times.push_back(
          {.item_id = all_ids[i], .updated_at = std::string(time->second)});
    }
  }
  store::RunChanges changes = store::compute_changes(before, current);
  const store::RunInfo info = run_info(started, *read, mapped.warnings.size());
  auto run = session->apply_whole(info, current, changes, times);
  if (!run) return failed(run.error().message);
  std::string document;
  if (options.on_change) {
    ingest::IngestReport report =
        ingest::make_report({.recipients = std::move(current),
                             .warnings = std::move(mapped.warnings),
                             .changes = changes.keys},
                            before.recipients);
    report.notices = std::move(notices);
    report.source = figures_of(*read);
    document = run_document(report);
  }
  if (auto committed = session->commit(); !committed) {
    return failed(committed.error().message);
  }
  session.reset();
  ++metrics.runs_whole;
  metrics.last_reconciliation_ms.store(unix_ms(run->ended_at));
  {
    const std::lock_guard lock(mutex);
    status.last_run = run->ended_at;
    status.last_reconciliation = run->ended_at;
    status.reconciliation_failed = false;
  }
  if (auto settled = journal->settle(whole_covered); !settled) {
    log("serve: " + settled.error().message, true);
  }
  refresh_queue_depth();
  log(run_line(true, *run, read->rows.size(), read->cost.points));
  if (options.on_change) options.on_change(run->id, std::move(document));
  reread_state();
  // The check reads the whole file: after each reconciliation, never at
  // each batch.
  if (auto whole = db->check_integrity(); !whole) {
    return failed(whole.error().message);
  }
  return true;
}

SyncWorker::SyncWorker(SyncOptions options, std::string token,
                       SyncMetrics& metrics)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(token),
                                   metrics)) {}

SyncWorker::~SyncWorker() { stop(); }

std::expected<void, std::string> SyncWorker::start() { return impl_->start(); }

std::string SyncWorker::project_node_id() const { return impl_->project_id(); }

void SyncWorker::notify() {
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->notified = true;
  }
  impl_->wake.notify_all();
}

SyncStatus SyncWorker::status() const {
  const std::lock_guard lock(impl_->mutex);
  SyncStatus out = impl_->status;
  const auto since =
      out.last_reconciliation
          ? std::chrono::system_clock::time_point(*out.last_reconciliation)
          : impl_->started_at;
  out.reconciliation_overdue =
      std::chrono::system_clock::now() - since > 2 * impl_->options.reconcile;
  if (!out.last_reconciliation) {
    out.no_reconciliation_since =
        std::chrono::floor<milliseconds>(impl_->started_at);
  }
  return out;
}

void SyncWorker::stop() {
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->giving_up.store(true);
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Its read ends at its next request; uncommitted, it is given up.
  if (impl_->whole_thread.joinable()) impl_->whole_thread.join();
  impl_->journal.reset();
  impl_->db.reset();
}

}  // namespace service::sync::recipient_sync
