// The delivery journal's SQLite engine, over the store's SQLite layer
// (sqlite.hpp): one table of deliveries in a file of its own, pending until
// settled, then kept a while for dedupe.
#include <algorithm>
#include <limits>
#include <utility>

#include "sync/recipient_store/journal_engine.hpp"
#include "sync/recipient_store/sqlite.hpp"

namespace service::sync::recipient_store::detail {
namespace {

// SQLite's application id of a delivery journal ("RCPJ"), apart from the
// store's, so that neither file is taken for the other.
constexpr std::int64_t JOURNAL_APPLICATION_ID = 0x5243504A;
// Written to user_version when the journal is made and compared at each open. A file with a larger
// number is refused as NewerSchema.
constexpr std::int64_t JOURNAL_VERSION = 1;

// Times are Unix milliseconds: the journal only compares them.
constexpr const char* JOURNAL_SCHEMA = R"sql(
CREATE TABLE deliveries (
  seq         INTEGER PRIMARY KEY AUTOINCREMENT,
  delivery_id TEXT NOT NULL UNIQUE,
  item_id     TEXT NOT NULL,
  action      TEXT NOT NULL,
  updated_at  TEXT,
  received_ms INTEGER NOT NULL,
  settled     INTEGER NOT NULL DEFAULT 0 CHECK (settled IN (0, 1))
);
CREATE INDEX deliveries_pending ON deliveries (item_id, seq)
  WHERE settled = 0;
CREATE INDEX deliveries_settled ON deliveries (received_ms)
  WHERE settled = 1;
)sql";

// Count comes last and names no statement: sql_text gives it no SQL, so a new statement goes
// before it and needs its own case there.
enum class Sql : std::size_t {
  BeginImmediate,
  Commit,
  Rollback,
  Insert,
  Pending,
  PendingCount,
  Settle,
  Prune,
  Count,
};

const char* sql_text(Sql which) {
  switch (which) {
    case Sql::BeginImmediate:
      return "BEGIN IMMEDIATE";
    case Sql::Commit:
      return "COMMIT";
    case Sql::Rollback:
      return "ROLLBACK";
    case Sql::Insert:
      return "INSERT INTO deliveries (delivery_id, item_id, action, "
             "updated_at, received_ms) VALUES (?1, ?2, ?3, ?4, ?5) "
             "ON CONFLICT (delivery_id) DO NOTHING";
    // LIMIT counts items, not deliveries. With unsettled seq 1 for item A, 2 for B and 3 for A,
    // the rows are A with through 3, then B with through 2, since A's oldest delivery is seq 1.
    // count(updated_at) skips NULLs, so a single delivery without a time makes the item's newest
    // NULL.
    case Sql::Pending:
      // Each item once, with the action of its newest delivery, in the order
      // of its oldest; the latest update time its deliveries name, when
      // every one names one.
      return "SELECT p.item_id, d.action, p.through, p.newest FROM "
             "(SELECT item_id, max(seq) AS through, min(seq) AS first, "
             " CASE WHEN count(updated_at) = count(*) THEN max(updated_at) "
             " END AS newest "
             " FROM deliveries WHERE settled = 0 GROUP BY item_id "
             " ORDER BY first LIMIT ?1) AS p "
             "JOIN deliveries AS d ON d.seq = p.through ORDER BY p.first";
    case Sql::PendingCount:
      return "SELECT count(DISTINCT item_id) FROM deliveries WHERE settled = 0";
    // The bound on seq keeps a delivery that arrived after the worker's read pending: with through
    // 3 read and seq 4 recorded since, 1 to 3 are settled and 4 brings the item up again.
    // AUTOINCREMENT never hands out a pruned seq again, so an old through cannot cover a later
    // delivery.
    case Sql::Settle:
      return "UPDATE deliveries SET settled = 1 "
             "WHERE item_id = ?1 AND seq <= ?2 AND settled = 0";
    // A pending delivery stays however old it is. Once a row is deleted its delivery_id is unknown
    // again, and the same id would be recorded as New.
    case Sql::Prune:
      return "DELETE FROM deliveries WHERE settled = 1 AND received_ms < ?1";
    case Sql::Count:
      break;
  }
  return "";
}

struct SqliteJournal final : JournalEngine {
  std::string path;
  Connection db;
  // Declared after db so that it is destroyed before it: the statements belong to that connection.
  // Keep this order.
  PreparedStatements<Sql> statements{};

  StoreError error(StoreErrorKind kind, std::string_view what) const {
    return {.kind = kind, .message = path + ": " + std::string(what)};
  }

  // The connection reports extended result codes, whose low byte is the primary code:
  // SQLITE_CANTOPEN_ISDIR is 526, and 526 & 0xff is 14, SQLITE_CANTOPEN. Comparing the whole code
  // would miss such variants.
  StoreError error(const SqliteFailure& failure, std::string_view doing) const {
    // A journal that cannot be opened is one this user may not write.
    const StoreErrorKind kind = (failure.code & 0xff) == SQLITE_CANTOPEN
                                    ? StoreErrorKind::ReadOnly
                                    : failure_kind(failure);
    const std::string_view what = failure_words(
        kind,
        {.busy = "the delivery journal stayed locked longer than the wait",
         .full = "the disk is full; the delivery was not recorded",
         .corrupt = "the delivery journal is damaged",
         .read_only = "the delivery journal cannot be written",
         .other = "cannot use the delivery journal"});
    std::string message =
        path + ": " + std::string(what) + " (" + std::string(doing) + ")";
    if (!failure.message.empty()) message += ": " + failure.message;
    return {.kind = kind, .message = std::move(message)};
  }

  // A failure here is reported as "prepare", whatever the caller was doing. The pointer leads to a
  // statement held in `statements`, so callers use it and leave it there.
  std::expected<Statement*, StoreError> statement(Sql which) {
    auto prepared = statements.get(db, which, sql_text);
    if (!prepared) return std::unexpected(error(prepared.error(), "prepare"));
    return *prepared;
  }

  std::expected<void, StoreError> run(Sql which, std::string_view doing) {
    auto prepared = statement(which);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (auto done = (*prepared)->run(); !done) {
      return std::unexpected(error(done.error(), doing));
    }
    return {};
  }

  void roll_back() {
    // Nonzero means that no transaction is open. SQLite ends one by itself on some errors, such as
    // a full disk, and a ROLLBACK after that would itself fail.
    if (sqlite3_get_autocommit(db.get()) != 0) return;
    // A failed rollback leaves nothing to undo: SQLite has rolled back.
    if (auto prepared = statement(Sql::Rollback); prepared) {
      static_cast<void>((*prepared)->run());
    }
  }

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back on failure.
  template <typename Body>
  auto transaction(std::string_view doing, Body&& body) -> decltype(body()) {
    // IMMEDIATE takes the write lock at the start, so the wait for another writer happens here,
    // before the body has read anything. A plain BEGIN that read first and wrote later could fail
    // as busy without waiting. SQLite does not nest BEGIN, so a body must not call transaction()
    // again.
    if (auto begun = run(Sql::BeginImmediate, doing); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    auto result = body();
    if (!result) {
      roll_back();
      return result;
    }
    // A COMMIT that fails as busy leaves the transaction open, hence the rollback. The body's
    // result is dropped with it, so no caller sees Recorded::New for a delivery that was not kept.
    if (auto committed = run(Sql::Commit, doing); !committed) {
      roll_back();
      return std::unexpected(std::move(committed.error()));
    }
    return result;
  }

  // Creates the table in an empty file, or checks that the file is a
  // journal this build reads; under the write lock, so that two connections
  // opening a new file at once create it once.
  std::expected<void, StoreError> prepare_schema() {
    return transaction(
        "create the journal", [&]() -> std::expected<void, StoreError> {
          std::int64_t application_id = 0;
          std::int64_t version = 0;
          std::int64_t entries = 0;
          const std::pair<const char*, std::int64_t*> reads[] = {
              {"PRAGMA application_id", &application_id},
              {"PRAGMA user_version", &version},
              {"SELECT count(*) FROM sqlite_schema", &entries},
          };
          for (const auto& [sql, into] : reads) {
            auto value = db.single_integer(sql);
            if (!value) return std::unexpected(error(value.error(), "inspect"));
            *into = *value;
          }
          if (application_id == 0 && version == 0 && entries == 0) {
            if (auto done = db.execute(JOURNAL_SCHEMA); !done) {
              return std::unexpected(error(done.error(), "create the journal"));
            }
            // Both values are constants of this file.
            const std::string pragmas =
                "PRAGMA application_id = " +
                std::to_string(JOURNAL_APPLICATION_ID) +
                "; PRAGMA user_version = " + std::to_string(JOURNAL_VERSION);
            // SQLite keeps both values in the database header and writes them under the same
            // transaction as the tables, so a failure part way leaves no tables without their
            // mark.
            if (auto done = db.execute(pragmas.c_str()); !done) {
              return std::unexpected(error(done.error(), "create the journal"));
            }
            return {};
          }
          if (application_id != JOURNAL_APPLICATION_ID) {
            return std::unexpected(
                error(StoreErrorKind::ForeignDatabase,
                      "is not a delivery journal (a database of another "
                      "program, or a recipients' store)"));
          }
          // Checked after the application id, because another program's user_version says nothing
          // about this journal. Version 2 would be refused here; 1 passes.
          if (version > JOURNAL_VERSION) {
            return std::unexpected(
                error(StoreErrorKind::NewerSchema,
                      "is a delivery journal of a newer version than this "
                      "build knows"));
          }
          return {};
        });
  }

  // All or nothing: one failed insert undoes those before it. `received_ms` is read at the same
  // index as `deliveries` and must be at least as long. An empty batch commits nothing and returns
  // an empty vector.
  std::expected<std::vector<Recorded>, StoreError> record_all(
      std::span<const Delivery> deliveries,
      std::span<const std::int64_t> received_ms) override {
    return transaction(
        "record a delivery",
        [&]() -> std::expected<std::vector<Recorded>, StoreError> {
          auto insert = statement(Sql::Insert);
          if (!insert) return std::unexpected(std::move(insert.error()));
          std::vector<Recorded> recorded;
          recorded.reserve(deliveries.size());
          for (std::size_t at = 0; at < deliveries.size(); ++at) {
            const Delivery& delivery = deliveries[at];
            (*insert)->bind(1, std::string_view(delivery.delivery_id));
            (*insert)->bind(2, std::string_view(delivery.item_id));
            (*insert)->bind(3, std::string_view(delivery.action));
            (*insert)->bind(4, delivery.updated_at);
            (*insert)->bind(5, received_ms[at]);
            if (auto done = (*insert)->run(); !done) {
              return std::unexpected(error(done.error(), "record a delivery"));
            }
            // ON CONFLICT DO NOTHING succeeds with 0 rows changed, so the count tells the cases
            // apart; it must be read before the next insert replaces it. Ids a, b, a in one batch,
            // all unknown before, give New, New, Duplicate.
            recorded.push_back(sqlite3_changes(db.get()) == 1
                                   ? Recorded::New
                                   : Recorded::Duplicate);
          }
          return recorded;
        });
  }

  // A single SELECT reads one consistent state, so no explicit transaction is needed. SQLite takes
  // a negative limit as no limit.
  std::expected<std::vector<PendingItem>, StoreError> pending(
      std::int64_t limit) override {
    auto select = statement(Sql::Pending);
    if (!select) return std::unexpected(std::move(select.error()));
    (*select)->bind(1, limit);
    std::vector<PendingItem> items;
    for (;;) {
      auto row = (*select)->step();
      if (!row) {
        return std::unexpected(error(row.error(), "read pending deliveries"));
      }
      // No more rows. The reset after the loop ends the read, which would otherwise hold its
      // snapshot open between calls.
      if (!*row) break;
      // The texts are copied because SQLite's column memory lasts only until the next step or
      // reset. `through` is what settle() later takes as its bound.
      items.push_back({.item_id = std::string((*select)->text(0)),
                       .last_action = std::string((*select)->text(1)),
                       .through = (*select)->integer(2),
                       .updated_at = (*select)->optional_text(3)});
    }
    (*select)->reset();
    return items;
  }

  std::expected<std::int64_t, StoreError> pending_count() override {
    auto count = statement(Sql::PendingCount);
    if (!count) return std::unexpected(std::move(count.error()));
    auto row = (*count)->step();
    if (!row) {
      return std::unexpected(error(row.error(), "count pending deliveries"));
    }
    // Read before the reset, which gives up the row. An aggregate without GROUP BY yields a row
    // even for an empty table, with count 0.
    const std::int64_t value = *row ? (*count)->integer(0) : 0;
    (*count)->reset();
    return value;
  }

  std::expected<void, StoreError> settle(
      std::span<const PendingItem> items,
      std::int64_t forget_before_ms) override {
    return transaction(
        "settle deliveries", [&]() -> std::expected<void, StoreError> {
          auto settle = statement(Sql::Settle);
          if (!settle) return std::unexpected(std::move(settle.error()));
          // An item with nothing left to settle updates no rows and is no error, so settling the
          // same items twice is harmless.
          for (const PendingItem& item : items) {
            (*settle)->bind(1, std::string_view(item.item_id));
            (*settle)->bind(2, item.through);
            if (auto done = (*settle)->run(); !done) {
              return std::unexpected(error(done.error(), "settle deliveries"));
            }
          }
          // Runs after the updates, so a delivery settled just now can go in the same call: with
          // forget_before_ms 2000, one received at 1000 is deleted and one received at 2000 stays.
          // With no items the call only prunes.
          auto prune = statement(Sql::Prune);
          if (!prune) return std::unexpected(std::move(prune.error()));
          (*prune)->bind(1, forget_before_ms);
          if (auto done = (*prune)->run(); !done) {
            return std::unexpected(
                error(done.error(), "forget old deliveries"));
          }
          return {};
        });
  }
};

}  // namespace

std::expected<std::unique_ptr<JournalEngine>, StoreError> open_sqlite_journal(
    const std::string& path, std::chrono::milliseconds wait) {
  auto journal = std::make_unique<SqliteJournal>();
  SqliteJournal& c = *journal;
  // Set before anything can fail, as error() puts the path in front of each message.
  c.path = path;
  // NOMUTEX drops SQLite's own locking of the connection, which rests on the engine being used by
  // one thread at a time. EXRESCODE turns on the extended codes that error() masks.
  auto opened =
      Connection::open(c.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                   SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE);
  if (!opened) return std::unexpected(c.error(opened.error(), "open"));
  c.db = std::move(*opened);
  // sqlite3_busy_timeout takes an int: 3,000,000,000 ms becomes 2,147,483,647 rather than overflow
  // in the cast, and a negative wait becomes 0, which fails at once on a locked file.
  const auto bounded = std::clamp<std::chrono::milliseconds::rep>(
      wait.count(), 0, std::numeric_limits<int>::max());
  // Only fails for a closed connection.
  static_cast<void>(
      sqlite3_busy_timeout(c.db.get(), static_cast<int>(bounded)));
  // SQLite may open a write-protected file read-only although READWRITE was asked for, and reports
  // no error. Asking here names the cause before prepare_schema() tries to take the write lock.
  if (sqlite3_db_readonly(c.db.get(), "main") == 1) {
    return std::unexpected(c.error(StoreErrorKind::ReadOnly,
                                   "the delivery journal cannot be written"));
  }
  // After the busy timeout, so that a second opener waits for the first, and before WAL mode,
  // which is stored in the file: another program's database is refused before its journal mode is
  // changed.
  if (auto checked = c.prepare_schema(); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // WAL so that the worker reads beside the recorders; FULL so that a
  // delivery answered 202 survives a power cut.
  auto wal = c.db.use_durable_wal();
  if (!wal) return std::unexpected(c.error(wal.error(), "set WAL mode"));
  // SQLite does not fail when a file cannot use WAL but keeps the former mode, so this is a case
  // apart from the error above.
  if (!*wal) {
    return std::unexpected(
        c.error(StoreErrorKind::Io, "cannot use WAL mode here"));
  }
  return journal;
}

}  // namespace service::sync::recipient_store::detail
