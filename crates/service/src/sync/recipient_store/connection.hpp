// The connection behind a Store: its SQLite connection, its prepared
// statements and the mapping of SQLite's failures to StoreErrors. Private to
// the store.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"
#include "sync/recipient_store/sqlite.hpp"

namespace service::sync::recipient_store::detail {

// Every statement the store runs, prepared on first use and kept.
enum class Sql : std::size_t {
  Begin,
  BeginImmediate,
  Commit,
  Rollback,
  MaxRun,
  SelectOrder,
  CountRecipients,
  SelectRecipients,
  InsertRecipient,
  UpdateRecipient,
  DeleteRecipient,
  UpsertOrder,
  InsertVersion,
  InsertVersions,  // ROW_BATCH of them
  HasVersionBefore,
  InsertChange,
  InsertChanges,  // ROW_BATCH of them
  InsertEdit,
  InsertEdits,  // ROW_BATCH of them
  InsertRun,
  SelectRuns,
  SelectChangesAfterRun,
  SelectChangesSince,
  SelectVersions,
  SelectLastWholeRun,
  SelectItemTime,
  SelectItemTimes,
  UpsertItemTime,
  DeleteItemTime,
  SelectMeta,
  UpsertMeta,
  Count,
};

// The rows one InsertVersions, InsertChanges or InsertEdits statement
// writes, and the parameters a row of each takes.
inline constexpr std::size_t ROW_BATCH = 32;
inline constexpr int VERSION_WIDTH = 15;
inline constexpr int CHANGE_WIDTH = 6;
inline constexpr int EDIT_WIDTH = 6;

// The SQL `which` prepares; empty for Sql::Count.
[[nodiscard]] std::string sql_text(Sql which);

struct StoreConnection {
  std::string path;
  Connection db;
  std::chrono::milliseconds read_wait{};  // OpenOptions::wait
  PreparedStatements<Sql> statements{};

  // The prepared statement, ready to bind.
  [[nodiscard]] std::expected<Statement*, StoreError> statement(Sql which);
  // Runs a statement without parameters or rows.
  [[nodiscard]] std::expected<void, StoreError> run(Sql which);
  void set_wait(std::chrono::milliseconds wait);
  [[nodiscard]] bool in_transaction() const;
  // Refuses a write while a write session is open (`open_session` says so)
  // or to a store opened read-only.
  [[nodiscard]] std::expected<void, StoreError> may_write(
      std::string_view open_session) const;
  // Rolls an open transaction back; its failure leaves nothing to undo, as
  // SQLite then has rolled back by itself.
  void roll_back();

  // The state as committed, read inside the transaction already open.
  [[nodiscard]] std::expected<StoreState, StoreError> read_state_open();
  // The same in a read transaction of its own.
  [[nodiscard]] std::expected<StoreState, StoreError> read_state();

  // The StoreError for a failed SQLite call made while `doing` something.
  [[nodiscard]] StoreError error(const SqliteFailure& failure,
                                 std::string_view doing) const;
  [[nodiscard]] StoreError error(StoreErrorKind kind,
                                 std::string_view what) const;
};

}  // namespace service::sync::recipient_store::detail
