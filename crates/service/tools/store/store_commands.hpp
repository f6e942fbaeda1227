// The commands that work on the recipients' store alone: `history`, `store
// import`, `store export`, `store backup` and `store forget`. Each takes the
// parsed options, writes its output, says what is wrong on standard error, and
// returns the exit status (see exit_status.hpp).
#pragma once

#include "run/command_line.hpp"

namespace service::tools {

// The changes and edits, newest first, or with a key alone that key's
// versions and their times: text at a terminal, else JSON (or as --report
// says). A key is found in another case too; several such keys are listed,
// exit status 2. --field, --since, --since-run and --limit narrow the list.
[[nodiscard]] int show_history(const Options& options);

// Forgets FORGET_KEY (found as for history): its versions, changes and
// edits leave the store and its files; says how many.
[[nodiscard]] int forget_key(const Options& options);

// A new store (or one without runs) whose first run holds the recipients of
// the snapshot --previous names. A store that holds runs is refused.
[[nodiscard]] int import_snapshot(const Options& options);

// The store's current recipients as a snapshot document, on --output.
[[nodiscard]] int export_snapshot(const Options& options);

// A copy of --store as one committed state, in the new file TARGET; safe
// beside a server or a run that writes the store.
[[nodiscard]] int backup_store(const Options& options);

}  // namespace service::tools
