// The checks on the files a command line names that must pass before the
// tool opens anything: standard input that is not there, an output that
// would overwrite an input or the snapshot. (Whether the snapshot is a
// regular file is settled with its path: see `snapshot_path`.)
//
// A plain function over the file system; safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "commands/run/run_options.hpp"
#include "files/standard_streams.hpp"

namespace service::tools {

// Fails with the message of the first check that fails (exit status 2).
[[nodiscard]] std::expected<void, std::string> check_files(
    const RunOptions& options, const ClosedStreams& closed);

}  // namespace service::tools
