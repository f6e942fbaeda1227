// The worker's turn among the servers that share a PostgreSQL store: a
// thread of its own holds the worker lease (worker_lease.hpp), renewing it
// while this server works and watching it while another does, and the
// worker's thread works only in its turn, with every write fenced by the
// turn's generation. Beside a SQLite store there is no lease: it is always
// this server's turn.
//
// Threads: `lease_loop` runs on the lease's thread; `await_turn` and
// `still_my_turn` on the worker's. They share the fields of WorkerState
// marked "the turn", guarded by its mutex.
#pragma once

#include <chrono>
#include <string>

#include "sync/recipient_sync/worker/worker_state.hpp"

namespace service::sync::recipient_sync::detail {

// A server that waits asks for the lease this often at most (a tenth of the
// term when shorter), so that it takes over within the lease's term and
// this once the holder stops renewing.
inline constexpr std::chrono::milliseconds LEASE_WATCH_EVERY{1000};

// This server's name in the lease and in /healthz: the host's name and the
// process id, then the time it started, so that no two are the same.
[[nodiscard]] std::string default_instance_name();

// Claims the lease for SyncOptions::lease_term, at under a third of it while
// held and every LEASE_WATCH_EVERY while not, connecting again on a backoff
// when the database is away, until the worker stops; SyncWorker::stop lets
// the lease go once the worker's thread has ended.
void lease_loop(WorkerState& worker);

// Until it is this server's turn (true) or the worker stops (false); on a
// turn begun, fences the store's writes with its generation and reads again
// what another worker may have changed meanwhile. At once beside SQLite.
[[nodiscard]] bool await_turn(WorkerState& worker);

// Whether this server's turn, which await_turn began, still lasts: its
// lease renewed within the term, with the same generation.
[[nodiscard]] bool still_my_turn(const WorkerState& worker);

}  // namespace service::sync::recipient_sync::detail
