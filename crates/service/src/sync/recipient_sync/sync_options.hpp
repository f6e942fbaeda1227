// What the sync's worker is given and what it tells: its options, its log
// lines' levels, and the state a health check reads. Plain records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sync/recipient_store.hpp"
#include "sync/recipient_store/delivery_journal.hpp"
#include "sync/recipient_store/store_address.hpp"
#include "sync/recipient_store/worker_lease.hpp"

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
  // empty: the store's path with ".deliveries" added, or for a PostgreSQL
  // store the store's own database.
  std::string journal{};
  // PostgreSQL: the schema of the store, the journal and the worker lease.
  std::string schema{sync::recipient_store::DEFAULT_SCHEMA};
  // PostgreSQL: this server's name in the worker lease and in status();
  // empty: the host's name, the process id and the time it started.
  std::string instance{};
  // A burst of deliveries gathers for this long into one read by id.
  std::chrono::milliseconds gather_delay{std::chrono::milliseconds(250)};
  // A whole read of the board this often; one at start unless the store's
  // last whole read is more recent than this.
  std::chrono::seconds reconcile{std::chrono::hours(1)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // How long a run waits for the store's write lock.
  std::chrono::milliseconds wait_lock{std::chrono::seconds(30)};
  // PostgreSQL: how long the worker's lease lasts unrenewed; it is renewed
  // at less than a third of it, and another server takes over once it runs
  // out.
  std::chrono::milliseconds lease_term{sync::recipient_store::LEASE_TERM};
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

// The journal `options` name, or the store's path with ".deliveries" added;
// for a PostgreSQL store, the store's address: its journal is in its schema,
// shared by every server on the database.
[[nodiscard]] inline std::string journal_path(const SyncOptions& options) {
  if (!options.journal.empty()) return options.journal;
  if (sync::recipient_store::is_postgres_address(options.store)) {
    return options.store;
  }
  return options.store + ".deliveries";
}

// What a health check tells.
struct SyncStatus {
  std::optional<sync::recipient_store::Time> last_run{};  // succeeded
  std::optional<sync::recipient_store::Time> last_reconciliation{};
  bool reconciliation_failed{false};   // the last one failed
  bool reconciliation_overdue{false};  // none succeeded within 2 x reconcile
  // None in the store's history yet: since when the worker waits for one.
  std::optional<sync::recipient_store::Time> no_reconciliation_since{};
  // Beside a PostgreSQL store, which several servers may share: true. Then
  // `working` says whether this server is the worker now (else it records
  // deliveries only), `instance` names it and `worker` the server that
  // holds the worker's lease (empty while none does).
  bool shared{false};
  bool working{true};
  std::string instance{};
  std::string worker{};
};

}  // namespace service::sync::recipient_sync
