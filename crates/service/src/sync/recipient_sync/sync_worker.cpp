// The worker's thread and its state: start, the loop that sleeps, gathers
// and hands work to the mechanisms in worker/, learning the project, and the
// public API.
#include "sync/recipient_sync/sync_worker.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "sync/recipient_sync/worker/gathering.hpp"
#include "sync/recipient_sync/worker/partial_run.hpp"
#include "sync/recipient_sync/worker/reconciliation.hpp"
#include "sync/recipient_sync/worker/run_report.hpp"
#include "sync/recipient_sync/worker/turn.hpp"
#include "sync/recipient_sync/worker/worker_state.hpp"
#include "sync/time_form.hpp"

namespace service::sync::recipient_sync {
namespace {

namespace ingest = detail::ingest;
namespace store = detail::store;
using detail::BATCH_ITEMS;
using detail::FIRST_BACKOFF;
using detail::GATHER_BOUND;
using detail::MOST_BACKOFF;
using detail::source_message;
using detail::unix_ms;
using std::chrono::milliseconds;

// How often the worker looks at a journal that other servers share.
constexpr milliseconds POLL_SHARED{500};

}  // namespace

struct SyncWorker::Impl : detail::WorkerState {
  using WorkerState::WorkerState;
};

std::expected<void, std::string> detail::WorkerState::start() {
  const std::size_t slash = options.github.find('/');
  if (slash == std::string::npos) {
    return std::unexpected("serve: --github wants OWNER/NUMBER, not " +
                           options.github);
  }
  owner = options.github.substr(0, slash);
  number = options.github.substr(slash + 1);
  // A new store is read whole at once, which is how it gets its recipients.
  auto opened = store::Store::open(
      options.store,
      {.create = true, .check_integrity = true, .schema = options.schema});
  if (!opened) return std::unexpected(std::move(opened.error().message));
  db.emplace(std::move(*opened));
  shared = db->engine() == store::StoreEngine::Postgres;
  instance = options.instance.empty() ? detail::default_instance_name()
                                      : options.instance;
  const std::string journal_file = journal_path(options);
  auto journal_opened = store::DeliveryJournal::open(
      journal_file, options.wait_lock, options.schema);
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
  whole_thread = std::thread([this] { detail::whole_loop(*this); });
  if (shared) lease_thread = std::thread([this] { detail::lease_loop(*this); });
  thread = std::thread([this] { loop(); });
  return {};
}

void detail::WorkerState::reopen() {
  auto opened = store::Store::open(options.store, {.schema = options.schema});
  if (!opened) {
    log("serve: " + opened.error().message, true);
    return;
  }
  db.emplace(std::move(*opened));
  db->fence_writes(fenced_generation);
  auto journal_opened = store::DeliveryJournal::open(
      journal_path(options), options.wait_lock, options.schema);
  if (!journal_opened) {
    log("serve: " + journal_opened.error().message, true);
    return;
  }
  journal.emplace(std::move(*journal_opened));
  reread_state();
}

void detail::WorkerState::tell_user_owned() const {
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

void detail::WorkerState::pause(milliseconds wait) {
  std::unique_lock lock(mutex);
  wake.wait_for(lock, wait, [this] { return stopping; });
}

bool detail::WorkerState::work() {
  for (;;) {
    // A whole read that came back is committed before the next batch, which
    // then finds the deliveries it covered settled. Asked before each batch:
    // a steady stream of deliveries may never let the journal run empty.
    if (whole_read_back()) detail::finish_whole_read(*this);
    // A whole read that fails is tried again on a backoff of its own; one in
    // progress holds no batch up, and a batch GitHub keeps refusing does not
    // hold it up either.
    if (reconcile_due()) detail::begin_whole_read(*this);
    if (!whole_reading && !read_again.empty()) {
      std::vector<store::PendingItem> again;
      for (auto at = read_again.begin();
           at != read_again.end() && again.size() < BATCH_ITEMS; ++at) {
        // No delivery to settle: `through` 0 settles none.
        again.push_back({.item_id = *at, .last_action = {}, .through = 0});
      }
      if (!detail::apply_batch(*this, again)) return false;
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
    auto items = detail::to_read(*this, std::move(*pending));
    if (!items) return false;
    if (items->empty()) return true;
    const bool applied = detail::apply_batch(*this, *items);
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

bool detail::WorkerState::settle(const std::vector<store::PendingItem>& items) {
  // Applied, yet still pending: tried again after a backoff, since reading
  // the items again at once would only find them as they are.
  if (auto settled = journal->settle(items); !settled) {
    log("serve: " + settled.error().message + "; tried again later", true);
    return false;
  }
  return true;
}

bool detail::WorkerState::learn_project() {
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

void detail::WorkerState::loop() {
  using steady = std::chrono::steady_clock;
  // Beside a shared store, nothing is read or written before this server's
  // turn: the deliveries it records wait in the journal for the worker.
  if (!detail::await_turn(*this)) return;
  // Until the project's node id is known, deliveries wait in the journal.
  for (sync::Backoff learning{FIRST_BACKOFF, MOST_BACKOFF};
       project_id().empty() && !learn_project();) {
    pause(learning.failed());
    {
      const std::lock_guard lock(mutex);
      if (stopping) return;
    }
    if (!detail::still_my_turn(*this) && !detail::await_turn(*this)) return;
  }
  sync::Backoff backoff{FIRST_BACKOFF, MOST_BACKOFF};
  // After a failure: no work before `retry_at`.
  bool backing_off = false;
  steady::time_point retry_at = steady::now();
  for (;;) {
    if (!detail::still_my_turn(*this) && !detail::await_turn(*this)) return;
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
        // A database that went away leaves its connections broken.
        if (shared) reopen();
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
    // Other servers record deliveries into the shared journal without
    // waking this one; and a turn must be seen to end.
    if (shared) wake_at = std::min(wake_at, steady::now() + POLL_SHARED);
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
  if (impl_->shared) {
    out.shared = true;
    out.instance = impl_->instance;
    out.worker = impl_->turn_worker;
    out.working = impl_->turn_generation != 0 &&
                  std::chrono::steady_clock::now() < impl_->turn_until;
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
  // Once the worker has stopped writing, the lease is let go, so that
  // another server takes over at once rather than after the term.
  if (impl_->lease_thread.joinable()) impl_->lease_thread.join();
  if (impl_->lease) static_cast<void>(impl_->lease->release());
  impl_->lease.reset();
  impl_->journal.reset();
  impl_->db.reset();
}

}  // namespace service::sync::recipient_sync
