// One run of recipient-ingest, top to bottom, once its files are checked
// (see main/file_checks.hpp): the snapshot locked (or the store read,
// unlocked), the previous recipients read, the rows read (from an export or a
// GitHub project) into a table, mapped, compared (again, when another run
// committed to the store meanwhile), reported, and the snapshot replaced or the
// store committed. Messages go to standard error.
#pragma once

#include "commands/run/run_options.hpp"

namespace service::tools {

// Returns the exit status (see exit_status.hpp).
[[nodiscard]] int run(const RunOptions& options);

}  // namespace service::tools
