// A small RAII layer over libpq's C API, private to the store: a connection,
// results, statements prepared once by name and run with parameters, and
// libpq's failures (SQLSTATE codes) turned into values. Nothing here throws.
//
// Parameters go to the server beside the SQL, never pasted into it. Texts
// travel in binary form with their length (so nothing is copied to add a
// terminating NUL); integers as decimal text. One PgConnection and its
// results belong to one thread at a time.
//
// Every call waits at most its answer bound for the server: past it the
// statement is cancelled and, with no answer soon after, the connection is
// dropped, so that a frozen server or a silent network ends the call.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/recipient_store/errors.hpp"

namespace service::sync::recipient_store::detail {

// A failed libpq call: the server's SQLSTATE (empty when none came, as for
// a connection that could not be made or was lost), and the primary message
// on one line.
struct PgFailure {
  std::string sqlstate{};
  std::string message{};
  bool connection_lost = false;  // the connection is no longer usable
};

template <typename T>
using PgResult = std::expected<T, PgFailure>;

// What a failure means to a caller: Busy (a lock not had in time, a
// serialization failure or deadlock), Full (disk full), Corrupt (data or
// index damaged), ReadOnly (a read-only transaction or no privilege),
// NotFound (no such database), InvalidArgument (a text the server cannot
// hold), else Io.
[[nodiscard]] StoreErrorKind failure_kind(const PgFailure& failure);

struct PgConnCloser {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
struct PgResultClearer {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};

// The rows of one statement, read in text form.
class PgRows {
 public:
  PgRows() = default;
  explicit PgRows(PGresult* result) : result_(result) {}

  [[nodiscard]] int size() const;
  [[nodiscard]] bool is_null(int row, int column) const;
  [[nodiscard]] std::string_view text(int row, int column) const;
  // A column of an integer type; 0 for NULL.
  [[nodiscard]] std::int64_t integer(int row, int column) const;
  [[nodiscard]] std::optional<std::string> optional_text(int row,
                                                         int column) const;
  // The rows an INSERT, UPDATE or DELETE touched.
  [[nodiscard]] std::int64_t affected() const;

 private:
  std::unique_ptr<PGresult, PgResultClearer> result_{};
};

// The parameters of one statement, $1 first. Texts are borrowed: they must
// stay as they are until the statement has run.
class PgParams {
 public:
  PgParams() = default;
  explicit PgParams(std::size_t expected) { reserve(expected); }
  PgParams(const PgParams&) = delete;
  PgParams& operator=(const PgParams&) = delete;

  void reserve(std::size_t count);
  void add(std::int64_t value);
  void add(std::string_view text);
  void add(const std::optional<std::string>& text);
  void add_null();
  // A value in the server's text form (an array literal, say), owned here.
  void add_text_form(std::string text);
  void clear();

  [[nodiscard]] int size() const { return static_cast<int>(values_.size()); }
  [[nodiscard]] const char* const* values() const { return values_.data(); }
  [[nodiscard]] const int* lengths() const { return lengths_.data(); }
  [[nodiscard]] const int* formats() const { return formats_.data(); }

 private:
  std::vector<const char*> values_{};
  std::vector<int> lengths_{};
  std::vector<int> formats_{};
  // The integers' decimal text; a deque keeps each slot where it is as
  // more are added, so the pointers in values_ stay good.
  std::deque<std::array<char, 24>> numbers_{};
  std::deque<std::string> owned_{};
};

// An open connection to a PostgreSQL server.
class PgConnection {
 public:
  // Connects with libpq's connection string (a URI or key=value pairs, as
  // libpq reads them; its environment variables and password file too),
  // waiting at most 30 s for the server unless it sets connect_timeout.
  // The failure's message never holds the password: libpq names the host,
  // the port and the user, not the password.
  [[nodiscard]] static PgResult<PgConnection> open(const std::string& conninfo);

  // Runs SQL text written by the store itself (one or more statements, no
  // parameters), never caller data.
  [[nodiscard]] PgResult<void> execute(const std::string& sql);
  // Runs one statement with parameters, not prepared.
  [[nodiscard]] PgResult<PgRows> query(const std::string& sql,
                                       const PgParams& params);
  // Prepares `sql` under `name` on this connection (once per connection).
  [[nodiscard]] PgResult<void> prepare(const std::string& name,
                                       const std::string& sql);
  // Runs the statement prepared under `name`.
  [[nodiscard]] PgResult<PgRows> run(const std::string& name,
                                     const PgParams& params);

  // Runs `sql` (a COPY ... FROM STDIN of the store's) and sends it `data`,
  // rows in COPY's text form.
  [[nodiscard]] PgResult<void> copy_in(const std::string& sql,
                                       std::string_view data);

  // How long a call waits for the server's answer: the session's
  // statement_timeout plus a margin, so that the server's own bound ends a
  // slow statement first and this one only a server that cannot answer;
  // 0: no bound.
  void set_statement_bound(std::chrono::milliseconds statement_timeout);

  // True inside a transaction block (also a failed one).
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] bool usable() const;
  [[nodiscard]] PGconn* get() const { return conn_.get(); }

 private:
  [[nodiscard]] PgResult<PgRows> checked(PGresult* result) const;
  [[nodiscard]] PgFailure connection_failure() const;
  // When a call that starts now stops waiting.
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const;
  // Waits until the socket is ready for `events` or libpq's input is
  // complete; false when the deadline passed first.
  [[nodiscard]] bool wait_for(short events,
                              std::chrono::steady_clock::time_point until);
  // Reads every result of the command sent (`sent` false: it was not) and
  // keeps the first error, else the last result; stops at COPY IN.
  [[nodiscard]] PgResult<PgRows> answer(bool sent);
  // The call's answer did not come in time: cancels, then drops the
  // connection if the server still says nothing.
  [[nodiscard]] PgFailure unanswered();

  std::chrono::milliseconds answer_bound_{std::chrono::minutes(5) +
                                          std::chrono::seconds(5)};

  std::unique_ptr<PGconn, PgConnCloser> conn_{};
};

// `name` as an SQL identifier, in double quotes with any quote doubled; for
// a schema name that has been checked first (see valid_schema_name).
[[nodiscard]] std::string quoted_identifier(std::string_view name);

// Appends `text` as a field of COPY's text form: backslash, tab, newline
// and carriage return escaped.
void append_copy_field(std::string& out, std::string_view text);
void append_copy_field(std::string& out,
                       const std::optional<std::string>& text);
// Appends `bytes` as bytea's hex form ("\x0a1b", escaped for COPY).
void append_copy_bytes(std::string& out, std::string_view bytes);
// Appends `text` as a quoted element of an array literal; none: NULL.
void append_array_element(std::string& out,
                          const std::optional<std::string_view>& text);
// `texts` as a text[] literal, "{"a","b"}", for one array parameter.
[[nodiscard]] std::string text_array(std::span<const std::string> texts);
// bytea's hex text form back to bytes; none when it is not that form.
[[nodiscard]] std::optional<std::string> decode_bytea(std::string_view text);

}  // namespace service::sync::recipient_store::detail
