/*
 * Opens, probes and removes recipient stores, and translates between a run's report and the
 * store's own types. A store is either a SQLite file or a PostgreSQL address, and
 * `is_postgres_address` picks the branch wherever the two differ: folder and file checks apply to
 * files only, while a schema can be probed or dropped only through an open connection. Failures
 * come back as text ready to show, with advice added where the library cannot know the tool's
 * options or the state of the folder.
 */
#include "store/store_access.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "sync/github_ingest/text.hpp"

namespace service::tools {

namespace {

// The folder of the store at `path`, "." for a bare name.
std::filesystem::path folder_of(std::string_view path) {
  // For `data/a.db` this is `data`; for `a.db` the parent is empty, and an empty path given to
  // `access` would fail although the current folder is fine.
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::expected<recipient_store::Store, std::string> open_store(
    std::string_view path, std::string_view schema, bool create, bool read_only,
    bool check) {
  const bool postgres = recipient_store::is_postgres_address(path);
  // SQLite would only say it cannot open the file, or that it has no I/O.
  std::error_code error;
  // The overload with an error code does not throw. If the path cannot be examined the answer is
  // false, and the open below reports the cause.
  if (!postgres &&
      std::filesystem::is_directory(std::filesystem::path(path), error)) {
    return std::unexpected(std::string(path) +
                           ": is a directory, not a store; give the store's "
                           "file");
  }
  auto opened =
      recipient_store::Store::open(path, {.create = create,
                                          .read_only = read_only,
                                          .check_integrity = check,
                                          .schema = std::string(schema)});
  if (!opened) {
    // Only the message is moved out; the error's `kind` is still read below.
    std::string message = std::move(opened.error().message);
    // The library cannot know how this tool makes a store.
    if (opened.error().kind == recipient_store::StoreErrorKind::NotFound) {
      message +=
          "; --init-store makes one, or store import SNAPSHOT from a snapshot";
    }
    // SQLite writes its log and shared memory beside the store, also to
    // read it: a folder that cannot be written is no read-only file.
    const std::filesystem::path folder = folder_of(path);
    // Replaces the message rather than adding to it. Both bits are needed, since creating a file
    // in a folder takes write and search permission. This applies to a reader as well, which is
    // why the text chooses between "read" and "written".
    if (!postgres &&
        opened.error().kind == recipient_store::StoreErrorKind::ReadOnly &&
        ::access(folder.c_str(), W_OK | X_OK) != 0) {
      message = std::string(path) + ": the store cannot be " +
                (read_only ? "read" : "written") + ": its folder " +
                folder.string() +
                " cannot be written, and the store's log files (-wal, -shm) "
                "go beside it";
    }
    return std::unexpected(std::move(message));
  }
  return std::move(*opened);
}

// Answers true only when absence is certain. A server that cannot be reached, or a path that
// cannot be examined, gives false, so that such a failure is not mistaken for a store still to be
// made.
bool store_is_missing(std::string_view path, std::string_view schema) {
  if (recipient_store::is_postgres_address(path)) {
    auto opened = recipient_store::Store::open(
        path, {.read_only = true, .schema = std::string(schema)});
    return !opened &&
           opened.error().kind == recipient_store::StoreErrorKind::NotFound;
  }
  std::error_code error;
  // `exists` has to run first, because it sets `error`; the left side of `&&` guarantees that. A
  // file that is simply absent leaves `error` clear, whereas a denied folder sets it.
  return !std::filesystem::exists(std::filesystem::path(path), error) && !error;
}

std::expected<void, std::string> check_store_folder(std::string_view path) {
  // A PostgreSQL store has no folder; its server says what it cannot make.
  if (recipient_store::is_postgres_address(path)) return {};
  // One `access` call covers both a missing folder and one without the permissions; the folder is
  // not created here.
  const std::filesystem::path folder = folder_of(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected(std::string(path) + ": cannot make the store: " +
                           folder.string() + ": " + std::strerror(errno));
  }
  return {};
}

std::string shown_store(std::string_view path) {
  return recipient_store::parse_store_address(path).shown;
}

MadeStore::~MadeStore() {
  if (kept_) return;
  // A schema goes only if the store can be opened again and is still empty. Failures are dropped,
  // as a destructor has nobody to report them to.
  if (recipient_store::is_postgres_address(path_)) {
    // A store another run filled meanwhile holds runs, and stays.
    if (auto store = recipient_store::Store::open(path_, {.schema = schema_})) {
      static_cast<void>(store->drop_if_empty(std::chrono::seconds(5)));
    }
    return;
  }
  // SQLite's side files are named by appending to the full file name: `a.db` has `a.db-wal`. Those
  // that do not exist are passed over without an error.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    std::filesystem::remove(path_ + suffix, ignored);
  }
}

// Multiplies before the cast, so fractions of a second survive: 1.5 becomes 1500 ms. What is below
// a millisecond is cut off, so 0.0004 becomes 0.
std::chrono::milliseconds lock_wait(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Rounds down, never up, so the result is not later than the clock's reading: 12.3456 s becomes
// 12.345 s.
recipient_store::Time store_now() {
  return std::chrono::floor<std::chrono::milliseconds>(
      recipient_store::Clock::now());
}

recipient_store::RunInfo run_info(recipient_store::Time started_at,
                                  std::string_view source,
                                  const IngestReport& report) {
  recipient_store::RunInfo info{
      .started_at = started_at,
      .source = std::string(source),
      .warnings = static_cast<std::int64_t>(report.outcome.warnings.size())};
  // Set only when the report has a source to count; otherwise both fields keep the defaults of
  // `RunInfo`.
  if (report.source) {
    info.github_requests = static_cast<std::int64_t>(report.source->requests);
    info.github_points = report.source->points;
  }
  return info;
}

recipient_store::RunChanges run_changes(std::int64_t base_run,
                                        const IngestReport& report) {
  return {.base_run = base_run,
          .keys = report.outcome.changes,
          .fields = report.field_changes};
}

void render_snapshot(std::span<const sync::github_ingest::Recipient> recipients,
                     const std::function<void(std::string_view)>& sink) {
  // The outcome gets its own copy because `make_report` consumes it, while `recipients` is passed
  // beside it and still views the caller's storage. Giving the same list for both is what leaves
  // the document without changes.
  sync::github_ingest::IngestOutcome outcome{
      .recipients = {recipients.begin(), recipients.end()}};
  const IngestReport report = make_report(std::move(outcome), recipients);
  render_report(report, sink, false);
}

// Uses the store's spelling when exactly one key matches: asked for `ANN` where only `ann` is
// held, it returns `ann`. No match is not an error, so callers must be ready for a key that the
// store does not know.
std::expected<std::string, std::string> resolve_key(
    recipient_store::Store& store, const std::string& asked) {
  auto keys = store.match_keys(asked);
  if (!keys) return std::unexpected(keys.error().message);
  // Must come before `front()` is used, which needs at least one key.
  if (keys->empty()) return asked;
  if (keys->size() == 1) return std::move(keys->front());
  std::string message = sync::github_ingest::quote_debug(asked) +
                        " matches several keys that differ in case; give "
                        "one of them exactly:";
  // Keys are quoted so that spellings differing only in case, or holding odd characters, can be
  // told apart and copied.
  for (const std::string& key : *keys) {
    message += "\n  " + sync::github_ingest::quote_debug(key);
  }
  return std::unexpected(std::move(message));
}

}  // namespace service::tools
