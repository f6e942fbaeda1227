// One run of recipient-ingest: read, ingest through the file row source,
// report, write. Messages go to standard error.
#pragma once

#include "run/command_line.hpp"

namespace service::tools {

// Returns the exit status (see exit_status.hpp).
[[nodiscard]] int run(const Options& options);

}  // namespace service::tools
