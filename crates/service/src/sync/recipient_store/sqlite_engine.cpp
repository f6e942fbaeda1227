// The SQLite engine's write session: BEGIN IMMEDIATE under the wait given,
// SQLite's writer, and its commit.
#include "sync/recipient_store/sqlite_engine.hpp"

#include <utility>

#include "sync/recipient_store/writer.hpp"

namespace service::sync::recipient_store::detail {

bool SqliteEngine::read_only() const {
  return sqlite3_db_readonly(connection_->db.get(), "main") == 1;
}

std::expected<std::int64_t, StoreError> SqliteEngine::begin_write(
    std::chrono::milliseconds wait) {
  StoreConnection& c = *connection_;
  c.set_wait(wait);
  auto begun = c.run(Sql::BeginImmediate);
  c.set_wait(c.read_wait);
  if (!begun) return std::unexpected(std::move(begun.error()));
  auto max_run = c.statement(Sql::MaxRun);
  if (!max_run) {
    c.roll_back();
    return std::unexpected(std::move(max_run.error()));
  }
  auto row = (*max_run)->step();
  if (!row) {
    StoreError failed = c.error(row.error(), "read the runs");
    c.roll_back();
    return std::unexpected(std::move(failed));
  }
  const std::int64_t last_run = (*max_run)->integer(0);
  (*max_run)->reset();
  return last_run;
}

std::unique_ptr<RunWriter> SqliteEngine::writer(std::int64_t run) {
  return std::make_unique<Writer>(*connection_, run);
}

std::expected<void, StoreError> SqliteEngine::commit() {
  auto done = connection_->run(Sql::Commit);
  if (!done) connection_->roll_back();
  return done;
}

}  // namespace service::sync::recipient_store::detail
