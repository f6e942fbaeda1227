// The checks on the files a command line names that must pass before the
// tool opens anything, one function for each command's options: standard
// input that is not there, a file written that is one read or written
// otherwise (an input, the snapshot, the store or the files SQLite keeps
// beside it), by device and inode, and a document that would replace a
// SQLite database. (Whether the snapshot is a regular file is settled with
// its path: see `snapshot_path`.)
//
// Plain functions over the file system; safe from any thread. Each fails
// with the message of the first check that fails (exit status 2).
#pragma once

#include <expected>
#include <string>

#include "commands/history/history_options.hpp"
#include "commands/run/run_options.hpp"
#include "commands/store/store_options.hpp"
#include "files/standard_streams.hpp"
#include "serve/serve_options.hpp"

namespace service::tools {

// A run: also `-` (ROWS or --previous) while standard input is `closed`.
[[nodiscard]] std::expected<void, std::string> check_files(
    const RunOptions& options, const ClosedStreams& closed);

// `history` and `store export` write a document from the store.
[[nodiscard]] std::expected<void, std::string> check_files(
    const HistoryOptions& options);
[[nodiscard]] std::expected<void, std::string> check_files(
    const StoreExportOptions& options);

// `store import` writes the store from a snapshot.
[[nodiscard]] std::expected<void, std::string> check_files(
    const StoreImportOptions& options);

// `store backup` writes a new store, TARGET, from --store.
[[nodiscard]] std::expected<void, std::string> check_files(
    const StoreBackupOptions& options);

// `store forget` writes the store alone, and names no other file: only
// that a PostgreSQL address holds no password (as every command checks).
[[nodiscard]] std::expected<void, std::string> check_files(
    const StoreForgetOptions& options);

// `store copy` writes --store from --from, which must differ.
[[nodiscard]] std::expected<void, std::string> check_files(
    const StoreCopyOptions& options);

// `serve` writes the store and the delivery journal, and reads its secrets.
[[nodiscard]] std::expected<void, std::string> check_files(
    const ServeOptions& options);

}  // namespace service::tools
