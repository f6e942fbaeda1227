// A small RAII layer over SQLite's C API, private to the store: a connection,
// prepared statements that are reset after each use, and result codes turned
// into values. Nothing here throws.
//
// One Connection and its statements belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sync/recipient_store/errors.hpp"

namespace service::sync::recipient_store::detail {

// A failed SQLite call: its extended result code, SQLite's message, and the
// system's errno behind it (0: none), taken at once, since a rollback that
// follows may overwrite it.
struct SqliteFailure {
  int code = SQLITE_ERROR;
  std::string message{};
  int system_errno = 0;
};

template <typename T>
using SqliteResult = std::expected<T, SqliteFailure>;

// What a failure means to a caller: Busy, Full (a full disk or a file-size
// limit, which SQLite may also report as a failed write), Corrupt,
// NotADatabase, ReadOnly, else Io.
[[nodiscard]] StoreErrorKind failure_kind(const SqliteFailure& failure);

// What a file of SQLite's says of each kind of failure to its user.
struct FailureWords {
  std::string_view busy;
  std::string_view full;
  std::string_view corrupt;
  std::string_view read_only;
  std::string_view other;  // any other kind
};
// The words of `words` for `kind`; NotADatabase is said alike for all.
[[nodiscard]] std::string_view failure_words(StoreErrorKind kind,
                                             const FailureWords& words);

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
  }
};

// A prepared statement, prepared once and stepped many times. Each use binds
// its parameters, steps, and is reset by `reset` (or the next `bind_*`).
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* statement)
      : db_(db), statement_(statement) {}

  // Binds parameter `index` (from 1); an absent text binds NULL. Texts are
  // copied by SQLite, so the view may end after the call.
  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view text);
  void bind(int index, const std::optional<std::string>& text);
  // Binds a text that SQLite reads in place, without a copy: it must stay
  // as it is until the next step has returned. For the records a write
  // binds by the thousand.
  void bind_borrowed(int index, std::string_view text);
  void bind_borrowed(int index, const std::optional<std::string>& text);
  void bind_blob(int index, std::string_view bytes);
  void bind_null(int index);

  // One step: true for a row, false when done.
  [[nodiscard]] SqliteResult<bool> step();
  // Steps a statement that returns no row, then resets it.
  [[nodiscard]] SqliteResult<void> run();
  // Clears the bindings and makes the statement ready for its next use.
  void reset();

  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] std::int64_t integer(int column) const;
  [[nodiscard]] std::string_view text(int column) const;
  [[nodiscard]] std::string_view blob(int column) const;
  [[nodiscard]] std::optional<std::string> optional_text(int column) const;

 private:
  [[nodiscard]] SqliteFailure failure(int code) const;
  // Keeps the first failed bind's code for the next step to return.
  void bound(int code);
  // `keep`: SQLITE_TRANSIENT for SQLite's own copy, SQLITE_STATIC to borrow.
  void bind_text(int index, std::string_view text,
                 sqlite3_destructor_type keep);

  sqlite3* db_ = nullptr;
  int bind_code_ = SQLITE_OK;
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_{};
};

// An open database connection.
class Connection {
 public:
  // Opens `path` with SQLite's `flags`; a connection that SQLite opened but
  // refused is closed again. With SQLITE_OPEN_CREATE, a file that does not
  // exist yet is made 0600 (its owner's alone), and SQLite's files beside it
  // take that mode.
  [[nodiscard]] static SqliteResult<Connection> open(const std::string& path,
                                                     int flags);

  // Runs SQL text written in this file's callers, never caller data.
  [[nodiscard]] SqliteResult<void> execute(const char* sql);
  [[nodiscard]] SqliteResult<Statement> prepare(std::string_view sql);
  // The single integer a statement such as a pragma gives.
  [[nodiscard]] SqliteResult<std::int64_t> single_integer(const char* sql);
  // WAL, so that readers go on beside a writer, and synchronous FULL, so
  // that a commit that returned survives a power cut, not only a crash.
  // False when the file cannot be in WAL mode (some network file systems).
  [[nodiscard]] SqliteResult<bool> use_durable_wal();

  [[nodiscard]] sqlite3* get() const { return db_.get(); }
  [[nodiscard]] SqliteFailure failure(int code) const;

 private:
  std::unique_ptr<sqlite3, ConnectionCloser> db_{};
};

// The statements one connection runs, each prepared on its first use and
// kept; `Sql` is an enumeration of them that ends with `Count`. Declared
// after its Connection, so that the statements are finalized first.
template <typename Sql>
class PreparedStatements {
 public:
  // `which`, prepared from `text_of(which)` if it is not yet.
  template <typename TextOf>
  [[nodiscard]] SqliteResult<Statement*> get(Connection& db, Sql which,
                                             TextOf&& text_of) {
    auto& slot = slots_[static_cast<std::size_t>(which)];
    if (!slot) {
      auto prepared = db.prepare(text_of(which));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      slot.emplace(std::move(*prepared));
    }
    return &*slot;
  }

 private:
  std::array<std::optional<Statement>, static_cast<std::size_t>(Sql::Count)>
      slots_{};
};

}  // namespace service::sync::recipient_store::detail
