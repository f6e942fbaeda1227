// The live sync: a recipients' store kept current from a GitHub project's
// webhook deliveries. A service with an HTTP server of its own embeds it:
//
//   1. On each POST, `read_delivery` checks the signature over the raw body
//      (before anything is parsed) and reads the event, action, delivery id,
//      item and project; with DeliveryVerdict::Record, `JournalWriter`'s
//      `record` makes the delivery durable in the journal, then
//      `SyncWorker::notify` wakes the worker. Answer 202 only once `record`
//      returned success: the delivery is then in the journal on disk and is
//      applied even if the process is killed the next moment (a redelivery
//      of the same id is recorded as a duplicate, harmlessly).
//   2. `SyncWorker` gathers a burst of deliveries, reads the items they name
//      by id, applies them to the store as a partial run, settles them in
//      the journal, and reads the whole board at start and every
//      `reconcile`. Each committed run's JSON document goes to
//      `SyncOptions::on_change`, its log line to `SyncOptions::log`; the
//      library itself writes nothing to standard error.
//   3. `SyncMetrics` holds plain counters the caller reads and renders;
//      `SyncWorker::status` what a health check tells.
//
// Beside a PostgreSQL store, several processes (on several hosts) may embed
// the sync on one database: the journal is shared, so any of them records a
// delivery, and one at a time is the worker, by a lease in the database
// (sync/recipient_store/worker_lease.hpp); the others record only, and one
// of them takes over when the worker dies, stalls or loses its connection.
//
// Threads: `read_delivery` is pure; `JournalWriter::record`,
// `SyncWorker::notify`, `status` and `stop` may be called from any thread,
// several at once. The worker calls the sinks from its own thread, one call
// at a time. Stopping: stop the HTTP side first (so that no request still
// records or notifies), then `SyncWorker::stop`, which finishes the batch in
// hand, gives up a whole read in progress uncommitted and joins its
// threads; what is still pending stays in the journal for the next start.
// Destroying `JournalWriter` records what was handed in, then stops.
#pragma once

#include "sync/recipient_sync/catch_up.hpp"         // catch_up_document
#include "sync/recipient_sync/delivery.hpp"         // read_delivery, signatures
#include "sync/recipient_sync/journal_writer.hpp"   // JournalWriter
#include "sync/recipient_sync/partial_changes.hpp"  // partial_changes
#include "sync/recipient_sync/sync_metrics.hpp"     // SyncMetrics
#include "sync/recipient_sync/sync_worker.hpp"      // SyncWorker, SyncOptions
