#include "sync/recipient_sync/worker/turn.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "sync/backoff.hpp"

namespace service::sync::recipient_sync::detail {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A turn ends a part of the term before the lease's, by this server's
// clock, so that the worker stops before another may take over even if the
// database's clock runs a little fast; renewals come at under a third of it,
// so that two may fail in a row.
milliseconds turn_margin(milliseconds term) { return term * 15 / 100; }
milliseconds renew_every(milliseconds term) { return term * 3 / 10; }
milliseconds watch_every(milliseconds term) {
  return std::min(LEASE_WATCH_EVERY, term / 10);
}

// The lease's generation while this server holds it and its term lasts;
// 0 otherwise. Under the worker's mutex.
std::int64_t held_generation(const WorkerState& worker) {
  return worker.turn_generation != 0 && steady::now() < worker.turn_until
             ? worker.turn_generation
             : 0;
}

// While another server works: what /healthz tells of the reconciliations
// and the project, as that worker left them in the store.
void watch_store(WorkerState& worker) {
  auto whole = worker.db->last_whole_run();
  if (!whole) {
    // The database restarted, say: the connection is broken. Connected
    // again on a backoff, so that a database away is not asked each look.
    if (steady::now() >= worker.reopen_at) {
      worker.reopen();
      worker.reopen_at = steady::now() + worker.reopen_backoff.failed();
    }
    return;
  }
  worker.reopen_backoff.reset();
  if (*whole) {
    const auto ended = (*whole)->ended_at;
    worker.metrics.last_reconciliation_ms.store(unix_ms(ended));
    const std::lock_guard lock(worker.mutex);
    worker.status.last_reconciliation = ended;
  }
  if (worker.project_id().empty()) {
    if (auto known = worker.db->meta(worker.project_meta_name());
        known && *known) {
      const std::lock_guard lock(worker.mutex);
      worker.project_node_id = std::move(**known);
    }
  }
}

}  // namespace

std::string default_instance_name() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  const auto started = std::chrono::duration_cast<milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::string(host.data()) + ":" + std::to_string(::getpid()) + ":" +
         std::to_string(started.count());
}

void lease_loop(WorkerState& worker) {
  const milliseconds term = worker.options.lease_term;
  sync::Backoff reconnect{std::min(FIRST_BACKOFF, renew_every(term)),
                          renew_every(term)};
  bool told_away = false;
  for (;;) {
    {
      const std::lock_guard lock(worker.mutex);
      if (worker.stopping) break;
    }
    if (!worker.lease) {
      auto opened =
          store::WorkerLease::open(worker.options.store, worker.instance,
                                   LEASE_WATCH_EVERY, worker.options.schema);
      if (!opened) {
        if (!told_away) {
          worker.log("serve: the worker's lease: " + opened.error().message +
                         "; trying again",
                     true);
          told_away = true;
        }
        worker.pause(reconnect.failed());
        continue;
      }
      worker.lease.emplace(std::move(*opened));
    }
    const steady::time_point asked = steady::now();
    auto view = worker.lease->claim(term);
    if (!view) {
      if (!told_away) {
        worker.log("serve: the worker's lease: " + view.error().message +
                       "; trying again",
                   true);
        told_away = true;
      }
      // A connection that failed may be broken: the next claim opens a
      // fresh one. A turn held ends with its term unless renewed.
      worker.lease.reset();
      worker.pause(reconnect.failed());
      continue;
    }
    reconnect.reset();
    if (told_away) worker.log("serve: the worker's lease is reachable again");
    told_away = false;
    bool began = false;
    {
      const std::lock_guard lock(worker.mutex);
      const bool was = held_generation(worker) != 0;
      worker.turn_worker = view->holder;
      if (view->held) {
        worker.turn_generation = view->generation;
        worker.turn_until = asked + term - turn_margin(term);
      } else {
        worker.turn_generation = 0;
      }
      began = !was && view->held;
    }
    if (began) worker.wake.notify_all();
    worker.pause(view->held ? renew_every(term) : watch_every(term));
  }
}

bool await_turn(WorkerState& worker) {
  if (!worker.shared) return true;
  std::int64_t generation = 0;
  for (;;) {
    {
      std::unique_lock lock(worker.mutex);
      // A lapsed term is noticed without the lease's thread: it may be the
      // one that stalled.
      worker.wake.wait_for(lock, watch_every(worker.options.lease_term), [&] {
        return worker.stopping || held_generation(worker) != 0;
      });
      if (worker.stopping) return false;
      generation = held_generation(worker);
      if (generation != 0) break;
    }
    watch_store(worker);
  }
  if (generation == worker.fenced_generation) return true;
  worker.fenced_generation = generation;
  worker.db->fence_writes(generation);
  worker.log("serve: this server works now (" + worker.instance +
             ", generation " + std::to_string(generation) + ")");
  // Another worker may have written since this one's last turn.
  worker.reread_state();
  if (auto whole = worker.db->last_whole_run(); whole && *whole) {
    const auto ended = (*whole)->ended_at;
    worker.metrics.last_reconciliation_ms.store(unix_ms(ended));
    {
      const std::lock_guard lock(worker.mutex);
      worker.status.last_reconciliation = ended;
    }
    worker.next_reconcile = std::max<std::chrono::system_clock::time_point>(
        std::chrono::system_clock::now(), ended + worker.options.reconcile);
  }
  worker.recently_read.clear();
  worker.deferred_until.reset();
  return true;
}

bool still_my_turn(const WorkerState& worker) {
  if (!worker.shared) return true;
  const std::lock_guard lock(worker.mutex);
  return held_generation(worker) == worker.fenced_generation &&
         worker.fenced_generation != 0;
}

}  // namespace service::sync::recipient_sync::detail
