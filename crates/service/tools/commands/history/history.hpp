// `recipient-ingest history`: what the recipients' store holds, read only.
// Writes its output, says what is wrong on standard error, and returns the
// exit status (see exit_status.hpp).
#pragma once

#include "commands/history/history_options.hpp"

namespace service::tools {

// The changes and edits, newest first, or with a key alone that key's
// versions and their times: text at a terminal, else JSON (or as --report
// says). A key is found in another case too; several such keys are listed,
// exit status 2. --field, --since, --since-run and --limit narrow the list.
[[nodiscard]] int show_history(const HistoryOptions& options);

}  // namespace service::tools
