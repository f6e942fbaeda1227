// `recipient-ingest history`: what the recipients' store holds, read only.
// Writes its output, says what is wrong on standard error, and returns the
// exit status (see exit_status.hpp).
#pragma once

#include "commands/history/history_options.hpp"

namespace service::tools {

// The changes, newest first, or with a key that key's versions: text at a
// terminal, else JSON (or as --report says).
[[nodiscard]] int show_history(const HistoryOptions& options);

}  // namespace service::tools
