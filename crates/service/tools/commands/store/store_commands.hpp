// `recipient-ingest store import` and `store export`, between a snapshot and
// the recipients' store, `store backup`, a copy of the store, and `store
// forget`, a key's history gone from it. Each writes its output, says what is
// wrong on standard error, and returns the exit status (see exit_status.hpp).
#pragma once

#include "commands/store/store_options.hpp"

namespace service::tools {

// A new store (or one without runs) whose first run holds the recipients of
// the snapshot. A store that holds runs is refused.
[[nodiscard]] int import_snapshot(const StoreImportOptions& options);

// The store's current recipients as a snapshot document, on --output.
[[nodiscard]] int export_snapshot(const StoreExportOptions& options);

// A copy of --store as one committed state, in the new file TARGET; safe
// beside a server or a run that writes the store.
[[nodiscard]] int backup_store(const StoreBackupOptions& options);

// Forgets KEY (found as for history; several such keys are listed, exit
// status 2): its versions, changes and edits leave the store and its files;
// says how many.
[[nodiscard]] int forget_key(const StoreForgetOptions& options);

// A new store at --store holding all of --from: its runs, history, item
// times and current recipients, so that history and store export read the
// same from both. A --store that holds runs is refused.
[[nodiscard]] int copy_store(const StoreCopyOptions& options);

}  // namespace service::tools
