// Forgetting a person: every row of the history that names their key
// removed in one transaction, then the store's files rewritten so that no
// freed page, free space in a page or WAL frame still holds any of it.
#include <string>
#include <utility>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/sqlite_engine.hpp"

namespace service::sync::recipient_store {
namespace {

using detail::StoreConnection;

// Runs `sql` (a statement of this file) with `key` bound as ?1 and returns
// how many rows it removed.
std::expected<std::int64_t, StoreError> remove_rows(StoreConnection& c,
                                                    const char* sql,
                                                    std::string_view key) {
  auto s = c.db.prepare(sql);
  if (!s) return std::unexpected(c.error(s.error(), "forget the key"));
  s->bind(1, key);
  if (auto done = s->run(); !done) {
    return std::unexpected(c.error(done.error(), "forget the key"));
  }
  return sqlite3_changes64(c.db.get());
}

std::expected<Forgotten, StoreError> remove_key(StoreConnection& c,
                                                std::string_view key) {
  auto last = c.db.prepare(
      "SELECT state FROM versions WHERE recipient_key = ?1 "
      "ORDER BY version_id DESC LIMIT 1");
  if (!last) return std::unexpected(c.error(last.error(), "forget the key"));
  last->bind(1, key);
  auto row = last->step();
  if (!row) return std::unexpected(c.error(row.error(), "forget the key"));
  if (*row && last->text(0) == "present") {
    return std::unexpected(c.error(StoreErrorKind::InvalidArgument,
                                   detail::FORGET_CURRENT_REFUSED));
  }
  last->reset();
  Forgotten removed;
  const std::pair<const char*, std::int64_t*> deletes[] = {
      {"DELETE FROM versions WHERE recipient_key = ?1", &removed.versions},
      {"DELETE FROM changes WHERE recipient_key = ?1", &removed.changes},
      {"DELETE FROM edits WHERE recipient_key = ?1", &removed.edits},
  };
  for (const auto& [sql, count] : deletes) {
    auto done = remove_rows(c, sql, key);
    if (!done) return std::unexpected(std::move(done.error()));
    *count = *done;
  }
  return removed;
}

}  // namespace

std::expected<Forgotten, StoreError> detail::SqliteEngine::forget(
    std::string_view key) {
  StoreConnection& c = *connection_;
  if (auto writable = c.may_write("forget while a write session is open");
      !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  // The deleted cells and freed pages are overwritten with zeros as they go.
  auto was = c.db.single_integer("PRAGMA secure_delete");
  if (!was) return std::unexpected(c.error(was.error(), "forget the key"));
  if (auto done = c.db.execute("PRAGMA secure_delete = ON"); !done) {
    return std::unexpected(c.error(done.error(), "forget the key"));
  }
  auto removed = [&]() -> std::expected<Forgotten, StoreError> {
    if (auto begun = c.run(detail::Sql::BeginImmediate); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    auto done = remove_key(c, key);
    if (!done) {
      c.roll_back();
      return done;
    }
    if (auto committed = c.run(detail::Sql::Commit); !committed) {
      c.roll_back();
      return std::unexpected(std::move(committed.error()));
    }
    return done;
  }();
  // A constant of SQLite's own (0, 1 or 2), not caller data.
  const std::string restore = "PRAGMA secure_delete = " + std::to_string(*was);
  static_cast<void>(c.db.execute(restore.c_str()));
  if (!removed) return removed;

  // Earlier runs left older copies in free space and freed pages that
  // secure_delete did not cover: VACUUM writes every page again from what
  // is held now. Then the WAL, which holds the pages as they were, is
  // copied into the file and emptied.
  if (auto done = c.db.execute("VACUUM"); !done) {
    return std::unexpected(c.error(done.error(), "rewrite the store"));
  }
  int log_frames = 0;
  int copied = 0;
  const int code = sqlite3_wal_checkpoint_v2(
      c.db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  if (code != SQLITE_OK || log_frames != 0) {
    StoreError failed =
        c.error(code == SQLITE_OK ? detail::SqliteFailure{.code = SQLITE_BUSY}
                                  : c.db.failure(code),
                "empty the WAL");
    failed.message +=
        "; the key was forgotten, but another connection still reads the "
        "store: forget it again once that ends";
    return std::unexpected(std::move(failed));
  }
  return removed;
}

}  // namespace service::sync::recipient_store
