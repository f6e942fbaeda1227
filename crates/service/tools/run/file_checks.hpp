// The checks on the files a command line names that must pass before the
// tool opens anything, for every command: standard input that is not there,
// a file written that is one read or written otherwise (an input, the
// snapshot, the store or the files SQLite keeps beside it), by device and
// inode, and a document that would replace a SQLite database. (Whether the
// snapshot is a regular file is settled with its path: see
// `snapshot_path`.)
//
// A plain function over the file system; safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "files/standard_streams.hpp"
#include "run/command_line.hpp"

namespace service::tools {

// Fails with the message of the first check that fails (exit status 2).
[[nodiscard]] std::expected<void, std::string> check_files(
    const Options& options, const ClosedStreams& closed);

}  // namespace service::tools
