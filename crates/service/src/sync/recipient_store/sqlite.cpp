#include "sync/recipient_store/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace service::sync::recipient_store::detail {

StoreErrorKind failure_kind(const SqliteFailure& failure) {
  const int system = failure.system_errno;
  switch (failure.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreErrorKind::Busy;
    case SQLITE_FULL:
      return StoreErrorKind::Full;
    case SQLITE_CORRUPT:
      return StoreErrorKind::Corrupt;
    case SQLITE_NOTADB:
      return StoreErrorKind::NotADatabase;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return StoreErrorKind::ReadOnly;
    default:
      break;
  }
  if (failure.code == SQLITE_IOERR_WRITE &&
      (system == EFBIG || system == ENOSPC || system == EDQUOT)) {
    return StoreErrorKind::Full;
  }
  return StoreErrorKind::Io;
}

std::string_view failure_words(StoreErrorKind kind, const FailureWords& words) {
  switch (kind) {
    case StoreErrorKind::Busy:
      return words.busy;
    case StoreErrorKind::Full:
      return words.full;
    case StoreErrorKind::Corrupt:
      return words.corrupt;
    case StoreErrorKind::NotADatabase:
      return "not an SQLite database";
    case StoreErrorKind::ReadOnly:
      return words.read_only;
    default:
      return words.other;
  }
}

namespace {

// SQLite takes lengths as int; a text past 2 GiB is refused by SQLite itself
// (SQLITE_TOOBIG at the step) rather than cut here.
int length_of(std::string_view text) {
  // The -1 marks a length that int cannot hold; the text binds test for it before they call
  // SQLite.
  return text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? -1
             : static_cast<int>(text.size());
}

// A view's data may be null when it is empty; SQLite would bind NULL then.
const char* data_of(std::string_view text) {
  return text.data() == nullptr ? "" : text.data();
}

}  // namespace

void Statement::bound(int code) {
  // The first failure wins, so a later bind that succeeds cannot hide it; reset() clears it for
  // the next use.
  if (code != SQLITE_OK && bind_code_ == SQLITE_OK) bind_code_ = code;
}

void Statement::bind(int index, std::int64_t value) {
  bound(sqlite3_bind_int64(statement_.get(), index, value));
}

void Statement::bind_text(int index, std::string_view text,
                          sqlite3_destructor_type keep) {
  // A length of -1 would make SQLite read to a NUL: refuse instead.
  if (length_of(text) < 0) {
    bound(SQLITE_TOOBIG);
    return;
  }
  bound(sqlite3_bind_text(statement_.get(), index, data_of(text),
                          length_of(text), keep));
}

void Statement::bind(int index, std::string_view text) {
  bind_text(index, text, SQLITE_TRANSIENT);
}

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

void Statement::bind_borrowed(int index, std::string_view text) {
  bind_text(index, text, SQLITE_STATIC);
}

void Statement::bind_borrowed(int index,
                              const std::optional<std::string>& text) {
  if (text) {
    bind_borrowed(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

// An empty view is stored as a blob of length zero and not as NULL, because data_of gives a
// pointer that is not null.
void Statement::bind_blob(int index, std::string_view bytes) {
  bound(sqlite3_bind_blob64(statement_.get(), index, data_of(bytes),
                            static_cast<sqlite3_uint64>(bytes.size()),
                            SQLITE_TRANSIENT));
}

void Statement::bind_null(int index) {
  bound(sqlite3_bind_null(statement_.get(), index));
}

SqliteResult<bool> Statement::step() {
  // After a failed bind the statement must not run, as that parameter would count as NULL. The
  // message is made from the code alone, since the connection's last error may belong to a later
  // call.
  if (bind_code_ != SQLITE_OK) {
    const SqliteFailure failed{.code = bind_code_,
                               .message = sqlite3_errstr(bind_code_)};
    reset();
    return std::unexpected(failed);
  }
  const int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // The details are read before the reset, while the connection still describes this failure.
  // After a row or the end, the reset is left to the caller.
  SqliteFailure failed = failure(code);
  reset();
  return std::unexpected(std::move(failed));
}

SqliteResult<void> Statement::run() {
  // The result holds its own code and message, so the statement can be reset before success or
  // failure is looked at.
  auto stepped = step();
  reset();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return {};
}

void Statement::reset() {
  // Reset repeats the failed step's code, which step() has already returned;
  // clearing bindings cannot fail.
  static_cast<void>(sqlite3_reset(statement_.get()));
  static_cast<void>(sqlite3_clear_bindings(statement_.get()));
  bind_code_ = SQLITE_OK;
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

std::string_view Statement::text(int column) const {
  // Text before bytes, as SQLite asks, so the length is of the text form.
  const unsigned char* data = sqlite3_column_text(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  // NULL reads as an empty view, just like an empty text; a caller that must tell them apart asks
  // is_null first, as optional_text does.
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::string_view Statement::blob(int column) const {
  const void* data = sqlite3_column_blob(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return std::string(text(column));
}

SqliteFailure Statement::failure(int code) const {
  // SQLite does not always keep the errno of a failed write (EFBIG under a
  // file-size limit comes back as 0); the one of the failed call still is.
  const int system = errno;
  return {.code = sqlite3_extended_errcode(db_) != SQLITE_OK
                      ? sqlite3_extended_errcode(db_)
                      : code,
          .message = sqlite3_errmsg(db_),
          .system_errno = sqlite3_system_errno(db_) != 0
                              ? sqlite3_system_errno(db_)
                              : system};
}

SqliteResult<Connection> Connection::open(const std::string& path, int flags) {
  // A database SQLite makes is 0644 less the umask, and its -wal, -shm and
  // -journal files take its mode; a store holds personal data, so a new one
  // is made 0600 here first, which SQLite then fills. One that exists, or a
  // dangling link (O_EXCL does not follow it), is left to SQLite.
  if ((flags & SQLITE_OPEN_CREATE) != 0 && !path.empty() &&
      path != ":memory:" && !path.starts_with("file:")) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection connection;
  connection.db_.reset(raw);
  if (code != SQLITE_OK) {
    if (raw == nullptr) {
      return std::unexpected(
          SqliteFailure{.code = code, .message = sqlite3_errstr(code)});
    }
    return std::unexpected(connection.failure(code));
  }
  sqlite3_extended_result_codes(raw, 1);
  return connection;
}

SqliteResult<void> Connection::execute(const char* sql) {
  const int code = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(failure(code));
  return {};
}

SqliteResult<bool> Connection::use_durable_wal() {
  auto mode = prepare("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto row = mode->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool wal = *row && mode->text(0) == "wal";
  mode->reset();
  if (!wal) return false;
  if (auto done = execute("PRAGMA synchronous = FULL"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v3(db_.get(), sql.data(), length_of(sql),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(failure(code));
  }
  return Statement(db_.get(), raw);
}

SqliteResult<std::int64_t> Connection::single_integer(const char* sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A statement that gives no row counts as 0. The value is copied out before the reset.
  const std::int64_t value = *row ? statement->integer(0) : 0;
  statement->reset();
  return value;
}

SqliteFailure Connection::failure(int code) const {
  const int extended = db_ ? sqlite3_extended_errcode(db_.get()) : code;
  return {.code = extended != SQLITE_OK ? extended : code,
          .message = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(code),
          .system_errno = db_ ? sqlite3_system_errno(db_.get()) : 0};
}

}  // namespace service::sync::recipient_store::detail
