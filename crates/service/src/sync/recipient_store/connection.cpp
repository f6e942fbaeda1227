// A store's connection: its statements prepared once and kept, its
// transactions, and SQLite's failures as StoreErrors.
//
// Over SQLite's C API and a small RAII layer of our own (sqlite.hpp) rather
// than SQLiteCpp: SQLiteCpp reports failures by throwing, so every call
// would need a catch to keep exceptions off our interface, and the extended
// result codes (SQLITE_FULL, SQLITE_IOERR_WRITE, SQLITE_BUSY) we map to
// errors are plain values in the C API.
#include "sync/recipient_store/connection.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace service::sync::recipient_store::detail {

std::expected<Statement*, StoreError> StoreConnection::statement(Sql which) {
  auto prepared = statements.get(db, which, sql_text);
  if (!prepared) return std::unexpected(error(prepared.error(), "prepare"));
  return *prepared;
}

std::expected<void, StoreError> StoreConnection::run(Sql which) {
  auto prepared = statement(which);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto done = (*prepared)->run();
  if (!done) {
    const char* doing = which == Sql::Commit ? "commit" : "begin a transaction";
    return std::unexpected(error(done.error(), doing));
  }
  return {};
}

void StoreConnection::set_wait(std::chrono::milliseconds wait) {
  const auto bounded = std::clamp<std::chrono::milliseconds::rep>(
      wait.count(), 0, std::numeric_limits<int>::max());
  // Only fails for a closed connection.
  static_cast<void>(sqlite3_busy_timeout(db.get(), static_cast<int>(bounded)));
}

bool StoreConnection::in_transaction() const {
  return sqlite3_get_autocommit(db.get()) == 0;
}

std::expected<void, StoreError> StoreConnection::may_write(
    std::string_view open_session) const {
  if (in_transaction()) {
    return std::unexpected(
        error(StoreErrorKind::InvalidArgument, open_session));
  }
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    return std::unexpected(
        error(StoreErrorKind::ReadOnly, "the store was opened read-only"));
  }
  return {};
}

void StoreConnection::roll_back() {
  if (!in_transaction()) return;
  auto prepared = statement(Sql::Rollback);
  if (prepared) static_cast<void>((*prepared)->run());
}

StoreError StoreConnection::error(const SqliteFailure& failure,
                                  std::string_view doing) const {
  const StoreErrorKind kind = failure_kind(failure);
  const std::string_view what = failure_words(
      kind,
      {.busy = "the store is being written by another run; try again later "
               "or wait longer",
       .full = "the disk is full or a file-size limit was reached; nothing "
               "was applied",
       .corrupt = "the store is damaged",
       .read_only = "the store cannot be written",
       .other = "cannot use the store"});
  std::string message = path + ": " + std::string(what);
  if (!doing.empty()) message += " (" + std::string(doing) + ")";
  // SQLite's "disk I/O error" would only blur what a full disk is.
  if (kind != StoreErrorKind::Full && !failure.message.empty() &&
      failure.message != what) {
    message += ": " + failure.message;
  }
  return StoreError{.kind = kind, .message = std::move(message)};
}

StoreError StoreConnection::error(StoreErrorKind kind,
                                  std::string_view what) const {
  return {.kind = kind, .message = path + ": " + std::string(what)};
}
}  // namespace service::sync::recipient_store::detail
