// The checks on the files a command line names that must pass before the
// tool opens anything for writing: standard input that is not there, an
// output that would overwrite an input or the snapshot, a snapshot path that
// is no regular file.
//
// A plain function over the file system; safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "run/command_line.hpp"
#include "files/standard_streams.hpp"

namespace service::tools {

// Fails with the message of the first check that fails (exit status 2).
[[nodiscard]] std::expected<void, std::string> check_files(
    const Options& options, const ClosedStreams& closed);

}  // namespace service::tools
