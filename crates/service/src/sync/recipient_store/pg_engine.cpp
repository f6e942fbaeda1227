// The PostgreSQL engine: opening (the schema checked, made or migrated),
// the session's settings, the write lock, and every read.
#include "sync/recipient_store/pg_engine.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/journal_postgres.hpp"
#include "sync/recipient_store/lease_fence.hpp"
#include "sync/recipient_store/pg_rows.hpp"
#include "sync/recipient_store/pg_sql.hpp"
#include "sync/recipient_store/schema.hpp"
#include "sync/recipient_store/worker_lease.hpp"

namespace service::sync::recipient_store::detail {
namespace {

// The first key of the store's advisory locks ("RCPS", as SQLite's
// application id); the second is the schema's oid, unique in the database.
constexpr std::int64_t LOCK_CLASS = APPLICATION_ID;

// Gives a timeout as SET takes it, in milliseconds. A negative wait becomes 0, since the server
// refuses a negative timeout.
std::string milliseconds(std::chrono::milliseconds wait) {
  return std::to_string(std::max<std::int64_t>(0, wait.count()));
}

}  // namespace

// Holds names to what PostgreSQL keeps unchanged: it cuts identifiers after 63 bytes, folds
// unquoted capitals and reserves the pg_ prefix. "store_2" passes; "2store", "Store" and
// "pg_store" do not. The emptiness test comes first because front() needs a character.
bool valid_schema_name(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.starts_with("pg_")) {
    return false;
  }
  if (name.front() >= '0' && name.front() <= '9') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Only stores its arguments. The engine is ready for use once open() has set up the session,
// checked the schema, set the lock key and prepared the statements.
PgEngine::PgEngine(PgConnection db, std::string shown, std::string schema,
                   const OpenOptions& options)
    : db_(std::move(db)),
      shown_(std::move(shown)),
      schema_(std::move(schema)),
      read_only_(options.read_only),
      wait_(options.wait) {}

// Turns a failure of the server or the connection into the store's error. The message is built as
// name, reason, step and the server's own words: "NAME: the store cannot be written (commit):
// TEXT". An empty step or server text is left out together with its punctuation.
StoreError PgEngine::error(const PgFailure& failure,
                           std::string_view doing) const {
  const StoreErrorKind kind = failure_kind(failure);
  std::string what;
  switch (kind) {
    case StoreErrorKind::Busy:
      what =
          "the store is being written by another run; try again later or "
          "wait longer";
      break;
    case StoreErrorKind::Full:
      what = "the database's disk is full; nothing was applied";
      break;
    case StoreErrorKind::Corrupt:
      what = "the database found the store damaged";
      break;
    case StoreErrorKind::ReadOnly:
      what = "the store cannot be written";
      break;
    case StoreErrorKind::InvalidArgument:
      what = "the database refused a value";
      break;
    default:
      // 57014 is the state of a cancelled statement, which is how statement_timeout ends one.
      what = failure.connection_lost ? "lost the connection to the database"
             : failure.sqlstate == "57014"
                 ? "the database did not answer in time"
                 : "cannot use the store";
      break;
  }
  std::string message = shown_ + ": " + what;
  if (!doing.empty()) message += " (" + std::string(doing) + ")";
  if (!failure.message.empty()) message += ": " + failure.message;
  return StoreError{.kind = kind, .message = std::move(message)};
}

// Runs a statement by the name it was prepared under, so it works only after open() has reached
// its last step; what runs earlier goes through query or execute.
std::expected<PgRows, StoreError> PgEngine::run(const char* name,
                                                const PgParams& params,
                                                std::string_view doing) {
  auto rows = db_.run(name, params);
  if (!rows) return std::unexpected(error(rows.error(), doing));
  return std::move(*rows);
}

// Runs `body` in one read-only transaction. REPEATABLE READ gives all its statements the same
// snapshot, so a run that commits between two of them cannot leave, say, an order that does not
// match the recipients.
template <typename T, typename Body>
std::expected<T, StoreError> PgEngine::reading(const Body& body) {
  // Inside a write session the body joins the open transaction and sees its uncommitted rows.
  // Beginning another would not nest in PostgreSQL, and the ROLLBACK below would undo the
  // session's writes.
  if (writing_) return body();
  if (auto begun = db_.execute("BEGIN ISOLATION LEVEL REPEATABLE READ, "
                               "READ ONLY");
      !begun) {
    return std::unexpected(error(begun.error(), "begin a read"));
  }
  auto result = body();
  // A read has nothing to commit; ending it cannot lose data.
  static_cast<void>(db_.execute("ROLLBACK"));
  return result;
}

// Takes the store's write lock, waiting at most `wait`. It needs an open transaction and has no
// unlock: the server releases the lock at COMMIT or ROLLBACK. Schemas in one database have
// different second keys, so their writers do not block each other.
std::expected<void, StoreError> PgEngine::lock(std::chrono::milliseconds wait) {
  PgParams params;
  params.add(LOCK_CLASS);
  // The oid is unsigned and the key signed, both of 32 bits: oid 3000000000 is held as
  // -1294967296, so distinct schemas keep distinct keys.
  params.add(lock_key_);
  if (wait.count() <= 0) {
    // lock_timeout = 0 would wait for ever: try once instead.
    auto rows = db_.query(
        "SELECT pg_try_advisory_xact_lock($1::integer, $2::integer)", params);
    if (!rows) return std::unexpected(error(rows.error(), "take the lock"));
    // The try form answers false instead of failing. That answer is given 55P03, the state the
    // server reports when lock_timeout runs out, so that both branches fail with the same kind of
    // error.
    if (rows->text(0, 0) != "t") {
      return std::unexpected(
          error(PgFailure{.sqlstate = "55P03", .message = "the lock is held"},
                "take the lock"));
    }
    return {};
  }
  // SET LOCAL ends with the transaction, so a bound set for this one wait does not leak into later
  // ones.
  const std::string bound = "SET LOCAL lock_timeout = " + milliseconds(wait);
  if (auto set = db_.execute(bound); !set) {
    return std::unexpected(error(set.error(), "take the lock"));
  }
  auto rows = db_.query(
      "SELECT pg_advisory_xact_lock($1::integer, $2::integer)", params);
  if (!rows) return std::unexpected(error(rows.error(), "take the lock"));
  // Puts the bound of open() back at once, as the body's own statements may also wait for locks.
  const std::string back = "SET LOCAL lock_timeout = " + milliseconds(wait_);
  if (auto set = db_.execute(back); !set) {
    return std::unexpected(error(set.error(), "take the lock"));
  }
  return {};
}

// Runs `body` as one short write: begin, bound, lock, body, fence, commit, in that order. An error
// from any step rolls the whole back and is returned, and the body's value is returned only once
// COMMIT has succeeded. Sessions that span several calls use begin_write and commit instead.
template <typename T, typename Body>
std::expected<T, StoreError> PgEngine::writing(std::chrono::milliseconds wait,
                                               const Body& body) {
  if (read_only_) {
    return std::unexpected(Engine::error(StoreErrorKind::ReadOnly,
                                         "the store was opened read-only"));
  }
  if (auto begun = db_.execute("BEGIN"); !begun) {
    return std::unexpected(error(begun.error(), "begin a transaction"));
  }
  // The result of the ROLLBACK is dropped, since the caller needs the failure that led to it.
  const auto fail = [&](StoreError failed) {
    static_cast<void>(db_.execute("ROLLBACK"));
    return std::unexpected(std::move(failed));
  };
  if (auto bounded = bound_stall(); !bounded) {
    return fail(std::move(bounded.error()));
  }
  if (auto locked = lock(wait); !locked) return fail(std::move(locked.error()));
  auto result = body();
  if (!result) return fail(std::move(result.error()));
  // Checked after the body, not before it, so that a lease lost while the body ran still stops the
  // write.
  if (auto fenced = check_fence(); !fenced) {
    return fail(std::move(fenced.error()));
  }
  if (auto done = db_.execute("COMMIT"); !done) {
    return fail(error(done.error(), "commit"));
  }
  return result;
}

// Opens a write session and returns the id of the last run. On success the transaction and the
// lock stay held until commit() or roll_back(); on failure both are already gone and writing_ is
// false again.
std::expected<std::int64_t, StoreError> PgEngine::begin_write(
    std::chrono::milliseconds wait) {
  if (auto begun = db_.execute("BEGIN"); !begun) {
    return std::unexpected(error(begun.error(), "begin a transaction"));
  }
  // Set before the first step that can fail. From here on, reads join this transaction instead of
  // beginning their own.
  writing_ = true;
  if (auto bounded = bound_stall(); !bounded) {
    roll_back();
    return std::unexpected(std::move(bounded.error()));
  }
  if (auto locked = lock(wait); !locked) {
    roll_back();
    return std::unexpected(std::move(locked.error()));
  }
  // Read after the lock is taken, so no other writer that takes this lock can add a run between
  // this answer and the commit. Under READ COMMITTED, PostgreSQL's default, the statement also
  // sees what the lock's previous holder committed.
  auto rows = run("max_run", {}, "read the runs");
  if (!rows) {
    roll_back();
    return std::unexpected(std::move(rows.error()));
  }
  return rows->integer(0, 0);
}

// Ends the session of begin_write. Whatever the outcome, writing_ is false afterwards, and a
// failure before COMMIT rolls everything back.
std::expected<void, StoreError> PgEngine::commit() {
  // COMMIT of a failed transaction answers ROLLBACK without an error.
  if (PQtransactionStatus(db_.get()) != PQTRANS_INTRANS) {
    roll_back();
    return std::unexpected(Engine::error(
        StoreErrorKind::Io, "the transaction failed before its commit"));
  }
  // Comes after the session's last write and directly before COMMIT: the lease row it locks is
  // then held only briefly, and a takeover has to wait for that commit.
  if (auto fenced = check_fence(); !fenced) {
    roll_back();
    return std::unexpected(std::move(fenced.error()));
  }
  auto done = db_.execute("COMMIT");
  // Cleared before the result is looked at, because the session is over either way.
  writing_ = false;
  if (!done) {
    roll_back();
    return std::unexpected(error(done.error(), "commit"));
  }
  return {};
}

// Applies to fenced stores only; a fence of 0 means that none was set, and the session then keeps
// the setting of open(), which has no idle limit. Called before the lock, so that a writer which
// stalls while holding it is already bounded.
std::expected<void, StoreError> PgEngine::bound_stall() {
  if (write_fence() == 0) return {};
  // A fenced writer that stalls inside its transaction (stopped, say) would
  // hold the write lock, and past its fence the lease's row, until TCP gives
  // up: the server ends such a session after a lease's term instead.
  if (auto set =
          db_.execute("SET LOCAL idle_in_transaction_session_timeout = " +
                      milliseconds(LEASE_TERM));
      !set) {
    // The caller rolls back; this function leaves the transaction open on failure.
    return std::unexpected(error(set.error(), "bound the transaction"));
  }
  return {};
}

// Asks whether the lease still has this store's generation. A failed query and a lost lease are
// separate outcomes: the first keeps the database's error, the second is the fenced error.
std::expected<void, StoreError> PgEngine::check_fence() {
  if (write_fence() == 0) return {};
  PgParams params(1);
  params.add(write_fence());
  auto rows = db_.query(lease_fence_sql(quoted_identifier(schema_)), params);
  if (!rows) return std::unexpected(error(rows.error(), "check the lease"));
  // No row means that the lease no longer has this generation, so the caller must not commit.
  if (rows->size() == 0) {
    return std::unexpected(fenced_error(shown_, write_fence()));
  }
  return {};
}

// Can be called at any time, also twice: ROLLBACK is sent only while the connection is in a
// transaction. Its result is ignored, as the callers already have an error to report or are giving
// up.
void PgEngine::roll_back() {
  writing_ = false;
  if (db_.in_transaction()) static_cast<void>(db_.execute("ROLLBACK"));
}

// Reads the state with three statements and opens no transaction itself. Callers have to provide
// one, as read_state does, or the run id, the order and the recipients could come from different
// moments.
std::expected<StoreState, StoreError> PgEngine::read_state_open() {
  StoreState state;
  auto max_run = run("max_run", {}, "read the runs");
  if (!max_run) return std::unexpected(std::move(max_run.error()));
  state.last_run = max_run->integer(0, 0);
  auto order_rows = run("select_order", {}, "read the order");
  if (!order_rows) return std::unexpected(std::move(order_rows.error()));
  std::optional<std::vector<std::int64_t>> order;
  // A store without an order row is valid and leaves `order` empty. A row that fails either
  // decoding step, bytea or order, is damage and ends the read rather than passing for a missing
  // order.
  if (order_rows->size() > 0) {
    auto bytes = decode_bytea(order_rows->text(0, 0));
    if (bytes) order = decode_order(*bytes);
    if (!order) {
      return std::unexpected(Engine::error(StoreErrorKind::Corrupt,
                                           "the order record is damaged"));
    }
  }
  auto rows = run("select_recipients", {}, "read the recipients");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::int64_t> ids;
  std::vector<Recipient> records;
  ids.reserve(static_cast<std::size_t>(rows->size()));
  records.reserve(static_cast<std::size_t>(rows->size()));
  for (int row = 0; row < rows->size(); ++row) {
    // Column 0 is the record's id and the record's fields start at column 1. The record is decoded
    // straight into its place in the vector; on a damaged row the half-filled vector is dropped
    // with the error.
    if (!read_current_into(*rows, row, 1, records.emplace_back())) {
      return std::unexpected(Engine::error(StoreErrorKind::Corrupt,
                                           "a recipient's record is damaged"));
    }
    ids.push_back(rows->integer(row, 0));
  }
  // `ids` and `records` run in parallel, one entry of each for a row, and are handed over together
  // so that they are arranged alike.
  arrange_state(state, std::move(ids), std::move(records), order);
  return state;
}

// Works alone, in its own snapshot, or within a write session, in that session's transaction.
std::expected<StoreState, StoreError> PgEngine::read_state() {
  return reading<StoreState>([&] { return read_state_open(); });
}

std::expected<void, StoreError> PgEngine::check_integrity() {
  // The server keeps its own pages whole (checksums, WAL); what is ours to
  // check is that every record and the order still decode.
  auto state = read_state();
  if (!state) return std::unexpected(std::move(state.error()));
  return {};
}

// Refuses on purpose: this engine writes no backup file, and the message names the two ways to get
// one.
std::expected<void, StoreError> PgEngine::backup_to(std::string_view) {
  return std::unexpected(Engine::error(
      StoreErrorKind::InvalidArgument,
      "a PostgreSQL store is backed up by the database's own means "
      "(pg_dump --schema), or copied to a file with `store copy --from "
      "ADDRESS --store FILE`"));
}

// Only times come back, not ids, so pairing them with `item_ids` rests on the number and order of
// the rows the statement returns. A null time becomes an empty optional and keeps its place in the
// list.
std::expected<std::vector<std::optional<std::string>>, StoreError>
PgEngine::item_times(std::span<const std::string> item_ids) {
  std::vector<std::optional<std::string>> times;
  times.reserve(item_ids.size());
  if (item_ids.empty()) return times;
  PgParams params;
  // The ids travel as one array parameter, so a single prepared statement serves a list of any
  // length.
  params.add_text_form(text_array(item_ids));
  auto rows = run("select_item_times", params, "read item times");
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (int row = 0; row < rows->size(); ++row) {
    times.push_back(rows->optional_text(row, 0));
  }
  return times;
}

// A missing name is not an error: it gives an empty optional, as a stored null would.
std::expected<std::optional<std::string>, StoreError> PgEngine::meta(
    std::string_view name) {
  PgParams params;
  params.add(name);
  auto rows = run("select_meta", params, "read the store's meta");
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() == 0) return std::optional<std::string>();
  return rows->optional_text(0, 0);
}

// Writes in its own transaction under the write lock, so it can fail as busy or fenced like any
// other write. An existing value is replaced.
std::expected<void, StoreError> PgEngine::set_meta(
    std::string_view name, std::string_view value,
    std::chrono::milliseconds wait) {
  // `writing` returns a value, and this write has none to give, so a bool stands in and is dropped
  // below.
  auto done = writing<bool>(wait, [&]() -> std::expected<bool, StoreError> {
    PgParams params;
    params.add(name);
    params.add(value);
    auto written = run("upsert_meta", params, "write the store's meta");
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Empty when no row is found. A row whose time does not parse is reported as damage, not skipped.
std::expected<std::optional<RunRecord>, StoreError> PgEngine::last_whole_run() {
  auto rows = run("select_last_whole_run", {}, "read the runs");
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() == 0) return std::optional<RunRecord>();
  auto found = read_run(*rows, 0);
  if (!found) {
    return std::unexpected(
        Engine::error(StoreErrorKind::Corrupt, "a run's time is damaged"));
  }
  return std::optional<RunRecord>(std::move(*found));
}

std::expected<std::int64_t, StoreError> PgEngine::last_run_id() {
  auto rows = run("max_run", {}, "read the runs");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->integer(0, 0);
}

// One damaged row fails the whole list, so a caller does not mistake a partial history for a
// complete one.
std::expected<std::vector<RunRecord>, StoreError> PgEngine::runs(
    std::int64_t after_run) {
  PgParams params;
  params.add(after_run);
  auto rows = run("select_runs", params, "read the runs");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RunRecord> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int row = 0; row < rows->size(); ++row) {
    auto found = read_run(*rows, row);
    if (!found) {
      return std::unexpected(
          Engine::error(StoreErrorKind::Corrupt, "a run's time is damaged"));
    }
    out.push_back(std::move(*found));
  }
  return out;
}

namespace {

// Shared by the three reads of changes. Each of their statements has to return its columns in the
// order read_change expects, as the positions are not checked here.
std::expected<std::vector<Change>, StoreError> collect_changes(
    const PgEngine& engine, const PgRows& rows) {
  std::vector<Change> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int row = 0; row < rows.size(); ++row) {
    auto change = read_change(rows, row);
    if (!change) {
      return std::unexpected(
          engine.error(StoreErrorKind::Corrupt, "a change is damaged"));
    }
    out.push_back(std::move(*change));
  }
  return out;
}

}  // namespace

std::expected<std::vector<Change>, StoreError> PgEngine::changes_since(
    std::int64_t after_run) {
  PgParams params;
  params.add(after_run);
  auto rows = run("select_changes_after_run", params, "read the changes");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return collect_changes(*this, *rows);
}

// The moment is turned into the text form of stored times before it is bound.
std::expected<std::vector<Change>, StoreError> PgEngine::changes_since(
    Time since) {
  const std::string at = format_time(since);
  PgParams params;
  params.add(std::string_view(at));
  auto rows = run("select_changes_since", params, "read the changes");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return collect_changes(*this, *rows);
}

// Builds each version from its row. An open version has a null in column 1 and gets no ended_run;
// a removed one has no record to decode.
std::expected<std::vector<Version>, StoreError> PgEngine::versions(
    std::string_view key) {
  PgParams params;
  params.add(key);
  auto rows = run("select_versions", params, "read the versions");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Version> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int row = 0; row < rows->size(); ++row) {
    Version version{.began_run = rows->integer(row, 0),
                    .ended_run = rows->is_null(row, 1)
                                     ? std::nullopt
                                     : std::optional(rows->integer(row, 1)),
                    .state = rows->text(row, 2) == "removed"
                                 ? VersionState::Removed
                                 : VersionState::Present};
    if (version.state == VersionState::Present) {
      // The record's fields start at column 3, after the two runs and the state.
      version.record = read_record(*rows, row, 3);
      if (!version.record) {
        return std::unexpected(
            Engine::error(StoreErrorKind::Corrupt, "a version is damaged"));
      }
    }
    out.push_back(std::move(version));
  }
  return out;
}

std::expected<std::vector<std::string>, StoreError> PgEngine::match_keys(
    std::string_view key) {
  // lower() under COLLATE "C" folds ASCII letters only, as GitHub's user
  // names do (and SQLite's NOCASE); the key asked is put under "C" too, or
  // the database's own locale would fold it.
  PgParams params;
  params.add(key);
  auto rows = run("match_keys", params, "find the key");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> keys;
  for (int row = 0; row < rows->size(); ++row) {
    // An exact match settles the question and is returned alone, even if other spellings were
    // collected before it. Asked for "Ann" with "ann" and "Ann" stored, the answer is "Ann" only;
    // asked for "ANN", it is both. No match gives an empty list.
    if (rows->text(row, 0) == key)
      return std::vector<std::string>{std::string(key)};
    keys.emplace_back(rows->text(row, 0));
  }
  return keys;
}

namespace {

// The conditions of `query` on a table aliased `t` beside its run `r`, with
// its parameters in `params`, and the order (newest first when a limit
// cuts it).
std::string query_clauses(const HistoryQuery& query, const char* id,
                          PgParams& params, const std::string& since) {
  // The constant condition lets each later one start with AND, whichever of them are present.
  std::string sql = " WHERE true";
  // Names the parameter about to be added, so it has to be called before its params.add. With a
  // key and a limit but nothing else, the key becomes $1 and the limit $2.
  const auto next = [&] { return "$" + std::to_string(params.size() + 1); };
  if (query.key) {
    sql += " AND t.recipient_key = " + next() + "::text";
    params.add(std::string_view(*query.key));
  }
  if (query.field) {
    sql += " AND t.field = " + next() + "::text";
    params.add(std::string_view(*query.field));
  }
  // Run 0 or a negative one sets no bound. The comparison is strict: after_run 7 starts with run
  // 8.
  if (query.after_run > 0) {
    sql += " AND t.run_id > " + next() + "::bigint";
    params.add(query.after_run);
  }
  if (query.since) {
    // Both sides are text, so this compares times correctly only while the stored form sorts as
    // time does. The bound itself is included.
    sql += " AND r.ended_at >= " + next() + "::text";
    params.add(std::string_view(since));
  }
  // A column name cannot be a bound parameter, so `id` goes into the SQL as it stands. It has to
  // be a literal of the code, as the callers here pass it, not a value from outside.
  sql += std::string(" ORDER BY t.") + id;
  // Descending order makes the limit keep the newest rows. Of ids 1 to 5 with limit 2, the query
  // returns 5 and 4, and the caller turns them round to 4 and 5.
  if (query.limit) {
    sql += " DESC LIMIT " + next() + "::bigint";
    // The parameter is a signed bigint while the limit is a size_t, so a larger limit is cut to
    // the highest bigint instead of turning negative.
    params.add(static_cast<std::int64_t>(std::min<std::size_t>(
        *query.limit, static_cast<std::size_t>(INT64_MAX))));
  }
  return sql;
}

// The rows `select` reads from a table aliased `t` beside its run `r`, as
// `query` asks for them, ordered by `id`.
std::expected<PgRows, StoreError> history_rows(PgEngine& engine,
                                               const HistoryQuery& query,
                                               const char* select,
                                               const char* id,
                                               std::string_view doing) {
  PgParams params;
  // Kept in a local of this function so that the text lives until the query has run, even if the
  // parameters only refer to it.
  const std::string since =
      query.since ? format_time(*query.since) : std::string();
  // The text of the query depends on which filters are set, so it is sent as it is built, not
  // prepared at open.
  const std::string sql = select + query_clauses(query, id, params, since);
  auto rows = engine.db().query(sql, params);
  if (!rows) return std::unexpected(engine.error(rows.error(), doing));
  return std::move(*rows);
}

}  // namespace

// Lists edits oldest first, with or without a limit. The time comes from the joined run, so a time
// that does not parse is reported as that run's damage.
std::expected<std::vector<Edit>, StoreError> PgEngine::edits(
    const HistoryQuery& query) {
  auto rows = history_rows(
      *this, query,
      "SELECT t.run_id, r.ended_at, t.recipient_key, t.field, t.watched, "
      "t.old_value, t.new_value FROM edits AS t "
      "JOIN runs AS r ON r.run_id = t.run_id",
      "edit_id", "read the edits");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Edit> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int row = 0; row < rows->size(); ++row) {
    auto at = parse_time(rows->text(row, 1));
    if (!at) {
      return std::unexpected(
          Engine::error(StoreErrorKind::Corrupt, "an edit's run is damaged"));
    }
    out.push_back(Edit{.run = rows->integer(row, 0),
                       .at = *at,
                       .key = std::string(rows->text(row, 2)),
                       .field = std::string(rows->text(row, 3)),
                       .watched = rows->integer(row, 4) != 0,
                       .old_value = rows->optional_text(row, 5),
                       .new_value = rows->optional_text(row, 6)});
  }
  // Undoes the descending order that query_clauses chose for the limit. Without a limit the rows
  // are already ascending.
  if (query.limit) std::ranges::reverse(out);
  return out;
}

std::expected<std::vector<Change>, StoreError> PgEngine::changes(
    const HistoryQuery& query) {
  // The columns stand in the order collect_changes decodes them, which differs from that of the
  // edits above.
  auto rows = history_rows(
      *this, query,
      "SELECT t.run_id, r.ended_at, t.recipient_key, t.kind, t.field, "
      "t.old_value, t.new_value FROM changes AS t "
      "JOIN runs AS r ON r.run_id = t.run_id",
      "change_id", "read the changes");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto out = collect_changes(*this, *rows);
  // `out` may hold an error instead of a list, so it is tested before it is reversed.
  if (out && query.limit) std::ranges::reverse(*out);
  return out;
}

// Like versions(), but with the times of the runs beside their ids. The record is passed as a
// function, so that dated_version can decide whether to decode it.
std::expected<std::vector<DatedVersion>, StoreError> PgEngine::dated_versions(
    std::string_view key) {
  PgParams params;
  params.add(key);
  auto rows = run("select_dated_versions", params, "read the versions");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<DatedVersion> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int row = 0; row < rows->size(); ++row) {
    // The null in column 1 decides for both the ending run and its time, so the two are either
    // both given or both left out.
    const bool ended = !rows->is_null(row, 1);
    auto dated = dated_version(
        rows->integer(row, 0),
        ended ? std::optional(rows->integer(row, 1)) : std::nullopt,
        rows->text(row, 4), rows->text(row, 2),
        ended ? rows->text(row, 3) : std::string_view(),
        [&] { return read_record(*rows, row, 5); });
    if (!dated) {
      return std::unexpected(
          Engine::error(StoreErrorKind::Corrupt, "a version is damaged"));
    }
    out.push_back(std::move(*dated));
  }
  return out;
}

// Deletes the past of a key that is no longer current and returns how many rows went from each
// table. A key without any history is not refused; the deletes then simply find nothing.
std::expected<Forgotten, StoreError> PgEngine::forget(std::string_view key) {
  // The COMMIT of `writing` would end the open session's transaction and keep its unfinished run,
  // as PostgreSQL does not nest transactions.
  if (writing_) {
    return std::unexpected(
        Engine::error(StoreErrorKind::InvalidArgument,
                      "forget while a write session is open"));
  }
  // One transaction under the write lock. The server's files keep the
  // deleted rows' bytes until VACUUM reuses their space, and its WAL (and
  // any archive or replica of it) keeps them as long as it is kept: what a
  // database's operator governs, not the store.
  return writing<Forgotten>(
      wait_, [&]() -> std::expected<Forgotten, StoreError> {
        PgParams params;
        params.add(key);
        auto last = run("last_state", params, "forget the key");
        if (!last) return std::unexpected(std::move(last.error()));
        // Checked under the write lock, so a run cannot bring the key back between this test and
        // the deletes.
        if (last->size() > 0 && last->text(0, 0) == "present") {
          return std::unexpected(Engine::error(StoreErrorKind::InvalidArgument,
                                               FORGET_CURRENT_REFUSED));
        }
        Forgotten removed;
        // Pairs each statement with the count it fills. All three take the same single parameter,
        // the key, and a failure in one rolls back the deletes before it.
        const std::pair<const char*, std::int64_t*> deletes[] = {
            {"forget_versions", &removed.versions},
            {"forget_changes", &removed.changes},
            {"forget_edits", &removed.edits},
        };
        for (const auto& [name, count] : deletes) {
          auto done = run(name, params, "forget the key");
          if (!done) return std::unexpected(std::move(done.error()));
          *count = done->affected();
        }
        return removed;
      });
}

// Removes the schema of a store that has seen no run. The test and the drop share one transaction
// under the write lock, so no run can begin between them.
std::expected<void, StoreError> PgEngine::drop_if_empty(
    std::chrono::milliseconds wait) {
  auto done = writing<bool>(wait, [&]() -> std::expected<bool, StoreError> {
    auto last = run("max_run", {}, "read the runs");
    if (!last) return std::unexpected(std::move(last.error()));
    // 0 is the answer for a store without runs. Any other id refuses the drop and leaves
    // everything in place.
    if (last->integer(0, 0) != 0) {
      return std::unexpected(Engine::error(
          StoreErrorKind::InvalidArgument,
          "the store holds runs; only an empty store is dropped"));
    }
    // The name was checked at open; the tables go with their schema.
    auto dropped =
        db_.execute("DROP SCHEMA " + quoted_identifier(schema_) + " CASCADE");
    if (!dropped) {
      return std::unexpected(error(dropped.error(), "drop the store"));
    }
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// --- opening -----------------------------------------------------------

namespace {

// What the schema holds before anything is written to it.
struct PgInspection {
  // False leaves the other members at their defaults. An existing schema with an empty `tables` is
  // a different case, which open() treats separately.
  bool exists = false;
  std::int64_t oid = 0;
  std::set<std::string, std::less<>> tables{};  // tables and views
  // Stays empty without store_info or its row, and an empty optional equals no application name,
  // so such a schema is refused as foreign.
  std::optional<std::string> application{};
  std::int64_t version = 0;
};

// Looks without writing. open() calls it up to three times: before deciding anything, again under
// the creation lock, and after the commit to learn the final oid and version.
std::expected<PgInspection, StoreError> inspect(PgEngine& e,
                                                const std::string& schema) {
  PgInspection seen;
  PgParams params;
  params.add(std::string_view(schema));
  auto found = e.db().query(
      "SELECT oid::bigint FROM pg_catalog.pg_namespace WHERE nspname = "
      "$1::text",
      params);
  if (!found) return std::unexpected(e.error(found.error(), "inspect"));
  // An absent schema is an answer, not an error.
  if (found->size() == 0) return seen;
  seen.exists = true;
  seen.oid = found->integer(0, 0);
  auto tables = e.db().query(
      "SELECT c.relname::text FROM pg_catalog.pg_class AS c "
      "JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1::text AND c.relkind IN ('r', 'p', 'v', 'm', 'f')",
      params);
  if (!tables) return std::unexpected(e.error(tables.error(), "inspect"));
  for (int row = 0; row < tables->size(); ++row) {
    // Journal tables may share the schema and are left out of the set. A schema that holds nothing
    // else therefore counts as empty, and a store can be made in it.
    if (is_journal_table(tables->text(row, 0))) continue;
    seen.tables.emplace(tables->text(row, 0));
  }
  if (seen.tables.contains("store_info")) {
    // store_info is named without its schema, so the search_path has to be set before this runs.
    auto info = e.db().query(
        "SELECT application, schema_version FROM store_info WHERE id = 1", {});
    if (!info) return std::unexpected(e.error(info.error(), "inspect"));
    if (info->size() > 0) {
      seen.application = std::string(info->text(0, 0));
      seen.version = info->integer(0, 1);
    }
  }
  return seen;
}

// True for an empty set as well, so callers test for emptiness on their own. Besides the tables,
// the two names compared directly are accepted.
bool only_store_tables(const PgInspection& seen) {
  return std::ranges::all_of(seen.tables, [](const std::string& name) {
    return name == "version_history" || name == "edit_history" ||
           std::ranges::find(PG_TABLES, name) != PG_TABLES.end();
  });
}

}  // namespace

// Connects, sets up the session, judges the schema, makes or migrates it when allowed, and
// prepares the statements. The refusals of an unknown or newer schema come before the first write,
// so such a schema is left untouched.
std::expected<std::unique_ptr<Engine>, StoreError> PgEngine::open(
    const StoreAddress& address, const OpenOptions& options) {
  const std::string shown = address.shown + " (schema " + options.schema + ")";
  const auto refused = [&](StoreErrorKind kind, const std::string& what) {
    return std::unexpected(
        StoreError{.kind = kind, .message = shown + ": " + what});
  };
  // Comes before the connection is made and before the name is put into any SQL text.
  if (!valid_schema_name(options.schema)) {
    return refused(StoreErrorKind::InvalidArgument,
                   "a schema is named with lower-case letters, digits and "
                   "underscores, not starting with a digit or pg_, at most 63 "
                   "bytes");
  }
  auto connected = PgConnection::open(address.target);
  if (!connected) {
    return refused(StoreErrorKind::Io, "cannot connect to the database: " +
                                           connected.error().message);
  }
  auto engine = std::make_unique<PgEngine>(std::move(*connected), shown,
                                           options.schema, options);
  PgEngine& e = *engine;
  e.db_.set_statement_bound(options.statement_timeout);
  // Every session alike, whatever the server's or the role's defaults: a
  // commit that returned is on disk; no statement runs for ever; our own
  // schema alone; UTF-8 both ways.
  const std::string settings =
      "SET synchronous_commit = on; SET client_encoding = 'UTF8'; "
      "SET statement_timeout = " +
      milliseconds(options.statement_timeout) +
      "; SET lock_timeout = " + milliseconds(options.wait) +
      "; SET idle_in_transaction_session_timeout = 0"
      "; SET search_path = " +
      quoted_identifier(options.schema) +
      (options.read_only ? "; SET default_transaction_read_only = on" : "");
  // Has to precede the inspection, which relies on the search_path set here. The path may name a
  // schema that does not exist yet; PostgreSQL ignores it until it does.
  if (auto done = e.db_.execute(settings); !done) {
    return std::unexpected(e.error(done.error(), "set up the session"));
  }
  auto seen = inspect(e, options.schema);
  if (!seen) return std::unexpected(std::move(seen.error()));
  // A missing store is made only when the caller asked for it and may write; a read-only open does
  // not create one.
  if (!seen->exists && (!options.create || options.read_only)) {
    return refused(StoreErrorKind::NotFound,
                   "no such store; create it first (a new store knows no "
                   "recipients)");
  }
  if (seen->exists && !only_store_tables(*seen)) {
    return refused(StoreErrorKind::ForeignDatabase,
                   "the schema holds tables of another program (" +
                       std::to_string(seen->tables.size()) +
                       " tables and views); it is left as it is");
  }
  // Someone may have made the empty schema for another purpose, so filling it takes the same
  // explicit request as making a new one.
  if (seen->exists && seen->tables.empty() && !options.create) {
    return refused(StoreErrorKind::ForeignDatabase,
                   "is an empty schema, not a recipients' store; create it "
                   "first");
  }
  if (!seen->tables.empty()) {
    // Familiar table names are not enough: the application recorded in store_info has to match
    // too.
    if (seen->application != PG_APPLICATION) {
      return refused(StoreErrorKind::ForeignDatabase,
                     "lacks the tables of a recipients' store");
    }
    // Steps lead only upwards, so a store from a newer build is refused rather than used with
    // statements that may not fit it. An equal version skips the migration below.
    if (seen->version > SCHEMA_VERSION) {
      return refused(StoreErrorKind::NewerSchema,
                     "has schema version " + std::to_string(seen->version) +
                         ", newer than this build's " +
                         std::to_string(SCHEMA_VERSION));
    }
  }
  if (seen->tables.empty() || seen->version < SCHEMA_VERSION) {
    if (options.read_only) {
      return refused(
          StoreErrorKind::ReadOnly,
          "has an older schema; open it for writing once to migrate it");
    }
    // Made or migrated in one transaction under a lock of the schema's
    // name, so that two processes that open it at once make it once.
    if (auto begun = e.db_.execute("BEGIN"); !begun) {
      return std::unexpected(e.error(begun.error(), "create the schema"));
    }
    const auto fail = [&](StoreError failed) {
      static_cast<void>(e.db_.execute("ROLLBACK"));
      return std::unexpected(std::move(failed));
    };
    // The write lock uses the schema's oid, which a schema not yet made does not have, so this
    // lock is derived from the name.
    const std::string lock_name = "recipient_store:" + options.schema;
    PgParams name;
    name.add(std::string_view(lock_name));
    if (auto locked = e.db_.query(
            "SELECT pg_advisory_xact_lock(hashtextextended($1::text, 0))",
            name);
        !locked) {
      return fail(e.error(locked.error(), "create the schema"));
    }
    if (auto made = e.db_.execute("CREATE SCHEMA IF NOT EXISTS " +
                                  quoted_identifier(options.schema));
        !made) {
      return fail(e.error(made.error(), "create the schema"));
    }
    // The first inspection may be stale: while this process waited for the lock, another may have
    // made or migrated the store. The decisions below rest on what is seen now.
    auto again = inspect(e, options.schema);
    if (!again) return fail(std::move(again.error()));
    if (!only_store_tables(*again)) {
      return fail(StoreError{
          .kind = StoreErrorKind::ForeignDatabase,
          .message = shown + ": the schema holds tables of another program"});
    }
    // An empty schema starts from version 0, the same path that a new one takes.
    std::int64_t version = again->tables.empty() ? 0 : again->version;
    const auto steps = pg_migrations();
    for (std::size_t step = 0; step < steps.size(); ++step) {
      // Runs a step only if it starts from the version reached so far. A step from 0 to 1 is
      // followed by one from 1 to 2, while a store already at 2 skips both. The steps have to be
      // listed in ascending order, as the list is walked once.
      if (PG_FROM_VERSIONS[step] != version) continue;
      if (auto done = e.db_.execute(steps[step]); !done) {
        return fail(e.error(done.error(), "create the schema"));
      }
      version = PG_TO_VERSIONS[step];
    }
    PgParams at;
    at.add(version);
    // Records the version reached in the same transaction as the steps, so tables and version
    // number cannot disagree after a failure.
    if (auto done = e.db_.query(
            "UPDATE store_info SET schema_version = $1::bigint WHERE id = 1",
            at);
        !done) {
      return fail(e.error(done.error(), "create the schema"));
    }
    if (auto done = e.db_.execute("COMMIT"); !done) {
      return fail(e.error(done.error(), "create the schema"));
    }
    // Needed for a schema just made: its oid was unknown before, and the lock key is taken from
    // it.
    seen = inspect(e, options.schema);
    if (!seen) return std::unexpected(std::move(seen.error()));
  }
  // The schema's oid, as an integer of the lock's second key.
  e.lock_key_ =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(seen->oid));
  // Comes last because the server looks up a statement's tables when it is prepared, and a new
  // store has them only after the steps above.
  for (const PgStatement& statement : pg_statements()) {
    if (auto done = e.db_.prepare(statement.name, statement.sql); !done) {
      return std::unexpected(e.error(done.error(), "prepare"));
    }
  }
  return engine;
}

}  // namespace service::sync::recipient_store::detail

// --- a copy's reads --------------------------------------------------------

namespace service::sync::recipient_store::detail {

// Lets a caller run several reads against one snapshot. An error from `read` passes through
// unchanged; the bool only gives `reading` a value to return.
std::expected<void, StoreError> PgEngine::in_one_read(
    const std::function<std::expected<void, StoreError>()>& read) {
  auto done = reading<bool>([&]() -> std::expected<bool, StoreError> {
    auto read_done = read();
    if (!read_done) return std::unexpected(std::move(read_done.error()));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Adds the versions, item times, meta and next record id to `dump`. It opens no transaction, so
// its queries agree with each other, and with what the caller reads besides, only inside
// in_one_read or a write session.
std::expected<void, StoreError> PgEngine::dump_rest(StoreDump& dump) {
  auto versions = db_.query(
      "SELECT state, began_run, source_row_id, recipient_key, "
      "discord_username, discord_user_id, avatar_hash, avatar_gh_sha, "
      "shopify_profile_url, purpose, purpose_color, vision_rx_od, "
      "vision_rx_os, product_names, product_shopify_urls FROM versions "
      "ORDER BY version_id",
      {});
  if (!versions) {
    return std::unexpected(error(versions.error(), "read the versions"));
  }
  dump.versions.reserve(static_cast<std::size_t>(versions->size()));
  for (int row = 0; row < versions->size(); ++row) {
    // The key is taken from its own column for each row, since a removed version has no record to
    // take it from.
    StoreDump::VersionRow version{.key = std::string(versions->text(row, 3)),
                                  .state = versions->text(row, 0) == "removed"
                                               ? VersionState::Removed
                                               : VersionState::Present,
                                  .began_run = versions->integer(row, 1)};
    if (version.state == VersionState::Present) {
      // The record starts at column 2 here, against 3 in versions() and 5 in dated_versions().
      // Adding a column before it in the SELECT means changing this number too.
      version.record = read_record(*versions, row, 2);
      if (!version.record) {
        return std::unexpected(
            Engine::error(StoreErrorKind::Corrupt, "a version is damaged"));
      }
    }
    // Rows are appended in version_id order, so the dump keeps the order in which the ids were
    // given.
    dump.versions.push_back(std::move(version));
  }
  auto times = run("select_all_item_times", {}, "read item times");
  if (!times) return std::unexpected(std::move(times.error()));
  for (int row = 0; row < times->size(); ++row) {
    dump.item_times.push_back({.item_id = std::string(times->text(row, 0)),
                               .updated_at = std::string(times->text(row, 1))});
  }
  auto meta = db_.query("SELECT name, value FROM meta ORDER BY name", {});
  if (!meta) return std::unexpected(error(meta.error(), "read the meta"));
  for (int row = 0; row < meta->size(); ++row) {
    dump.meta.emplace_back(meta->text(row, 0), meta->text(row, 1));
  }
  auto next = run("next_record_id", {}, "read the record ids");
  // Dumped on its own, as the rows read above carry no record ids from which it could be worked
  // out.
  if (!next) return std::unexpected(std::move(next.error()));
  dump.next_record_id = next->integer(0, 0);
  return {};
}

}  // namespace service::sync::recipient_store::detail
