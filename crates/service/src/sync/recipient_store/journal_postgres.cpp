// The delivery journal's PostgreSQL engine, over the store's libpq layer
// (postgres.hpp): one table of deliveries in the store's schema, shared by
// every server on the database, pending until settled, then kept a while
// for dedupe. The unique delivery id makes a redelivery to any server a
// duplicate; a second server inserting the same id waits for the first's
// commit and then finds it.
#include "sync/recipient_store/journal_postgres.hpp"

#include <charconv>
#include <utility>

#include "sync/recipient_store/journal_engine.hpp"
#include "sync/recipient_store/pg_engine.hpp"

namespace service::sync::recipient_store::detail {
namespace {

constexpr std::int64_t JOURNAL_VERSION = 1;
// The table's comment marks it ours and holds its version, so that a table
// of another program under the same name is refused, not written.
constexpr std::string_view JOURNAL_MARK = "recipient-ingest delivery journal ";

// Times are Unix milliseconds, as in the SQLite engine: the journal only
// compares them. Texts compare as bytes (COLLATE "C"), as SQLite's do.
constexpr const char* JOURNAL_SCHEMA = R"sql(
CREATE SCHEMA IF NOT EXISTS @;
CREATE TABLE @.journal_deliveries (
  seq         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  delivery_id text COLLATE "C" NOT NULL UNIQUE,
  item_id     text COLLATE "C" NOT NULL,
  action      text COLLATE "C" NOT NULL,
  updated_at  text COLLATE "C",
  received_ms bigint NOT NULL,
  settled     boolean NOT NULL DEFAULT false
);
CREATE INDEX journal_deliveries_pending ON @.journal_deliveries (item_id, seq)
  WHERE NOT settled;
CREATE INDEX journal_deliveries_settled ON @.journal_deliveries (received_ms)
  WHERE settled;
CREATE TABLE @.worker_lease (
  one         boolean PRIMARY KEY DEFAULT true CHECK (one),
  holder      text COLLATE "C" NOT NULL,
  generation  bigint NOT NULL,
  expires_at  timestamptz NOT NULL
);
)sql";

struct Statement {
  const char* name;
  const char* sql;  // `@` stands for the quoted schema
};

constexpr Statement INSERT{
    "journal_insert",
    "INSERT INTO @.journal_deliveries (delivery_id, item_id, action, "
    "updated_at, received_ms) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (delivery_id) DO NOTHING"};
// Each item once, with the action of its newest delivery, in the order of
// its oldest; the latest update time its deliveries name, when every one
// names one.
constexpr Statement PENDING{
    "journal_pending",
    "SELECT p.item_id, d.action, p.through, p.newest FROM "
    "(SELECT item_id, max(seq) AS through, min(seq) AS first, "
    " CASE WHEN count(updated_at) = count(*) THEN max(updated_at) END "
    " AS newest FROM @.journal_deliveries WHERE NOT settled "
    " GROUP BY item_id ORDER BY first LIMIT $1) AS p "
    "JOIN @.journal_deliveries AS d ON d.seq = p.through ORDER BY p.first"};
constexpr Statement PENDING_COUNT{
    "journal_pending_count",
    "SELECT count(DISTINCT item_id) FROM @.journal_deliveries "
    "WHERE NOT settled"};
// A delivery another server commits after the worker's read may hold a seq
// below `through` (seqs are drawn at insert, commits land in any order):
// settling it is still right, as it was inserted before the read's newest
// delivery, so before the read, and the item was read from GitHub after.
constexpr Statement SETTLE{"journal_settle",
                           "UPDATE @.journal_deliveries SET settled = true "
                           "WHERE item_id = $1 AND seq <= $2 AND NOT settled"};
constexpr Statement PRUNE{
    "journal_prune",
    "DELETE FROM @.journal_deliveries WHERE settled AND received_ms < $1"};

// The setup and the schema's check, on a connection of the journal or the
// lease.
struct SessionSetup {
  JournalSession& c;

  StoreError error(StoreErrorKind kind, std::string_view what) const {
    return {.kind = kind, .message = c.shown + ": " + std::string(what)};
  }

  std::expected<void, StoreError> execute(const std::string& sql,
                                          std::string_view doing) {
    if (auto done = c.db.execute(sql); !done) {
      return std::unexpected(journal_failure(c.shown, done.error(), doing));
    }
    return {};
  }

  void roll_back() {
    // A failed rollback leaves nothing to undo: the server has rolled back,
    // or the connection is gone with the transaction.
    if (c.db.usable() && c.db.in_transaction()) {
      static_cast<void>(c.db.execute("ROLLBACK"));
    }
  }

  // Runs `body` inside BEGIN ... COMMIT; rolls back on failure.
  template <typename Body>
  auto transaction(std::string_view doing, Body&& body) -> decltype(body()) {
    if (auto begun = execute("BEGIN", doing); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    auto result = body();
    if (!result) {
      roll_back();
      return result;
    }
    if (auto committed = execute("COMMIT", doing); !committed) {
      roll_back();
      return std::unexpected(std::move(committed.error()));
    }
    return result;
  }

  // Creates the tables in a schema without them, or checks that they are a
  // journal this build reads; under the lock the store's own making of the
  // schema takes, so that servers starting at once make it once.
  std::expected<void, StoreError> prepare_schema(const std::string& name) {
    return transaction(
        "create the journal", [&]() -> std::expected<void, StoreError> {
          PgParams lock;
          const std::string key = "recipient_store:" + name;
          lock.add(std::string_view(key));
          if (auto locked = c.db.query(
                  "SELECT pg_advisory_xact_lock(hashtextextended($1::text, 0))",
                  lock);
              !locked) {
            return std::unexpected(
                journal_failure(c.shown, locked.error(), "create the journal"));
          }
          PgParams table;
          const std::string qualified = c.schema + ".journal_deliveries";
          table.add(std::string_view(qualified));
          auto found = c.db.query(
              "SELECT c.oid IS NOT NULL, obj_description(c.oid, 'pg_class') "
              "FROM (SELECT to_regclass($1::text) AS oid) AS c",
              table);
          if (!found) {
            return std::unexpected(
                journal_failure(c.shown, found.error(), "inspect"));
          }
          if (found->text(0, 0) != "t") {
            if (auto made = execute(in_schema(JOURNAL_SCHEMA, c.schema),
                                    "create the journal");
                !made) {
              return made;
            }
            // Both parts of the comment are constants of this file.
            return execute("COMMENT ON TABLE " + qualified + " IS '" +
                               std::string(JOURNAL_MARK) +
                               std::to_string(JOURNAL_VERSION) + "'",
                           "create the journal");
          }
          const std::string_view mark = found->text(0, 1);
          std::int64_t version = 0;
          const std::string_view digits = mark.substr(
              mark.starts_with(JOURNAL_MARK) ? JOURNAL_MARK.size() : 0);
          const auto [end, failed] = std::from_chars(
              digits.data(), digits.data() + digits.size(), version);
          if (!mark.starts_with(JOURNAL_MARK) || failed != std::errc{} ||
              end != digits.data() + digits.size()) {
            return std::unexpected(
                error(StoreErrorKind::ForeignDatabase,
                      "holds a table journal_deliveries that is not a "
                      "delivery journal (another program's)"));
          }
          if (version > JOURNAL_VERSION) {
            return std::unexpected(
                error(StoreErrorKind::NewerSchema,
                      "is a delivery journal of a newer version than this "
                      "build knows"));
          }
          return {};
        });
  }
};

struct PostgresJournal final : JournalEngine {
  explicit PostgresJournal(JournalSession session) : c(std::move(session)) {}

  JournalSession c;

  std::expected<PgRows, StoreError> run(const Statement& statement,
                                        const PgParams& params,
                                        std::string_view doing) {
    auto rows = c.db.run(statement.name, params);
    if (!rows) {
      return std::unexpected(journal_failure(c.shown, rows.error(), doing));
    }
    return std::move(*rows);
  }

  template <typename Body>
  auto transaction(std::string_view doing, Body&& body) -> decltype(body()) {
    return SessionSetup{c}.transaction(doing, std::forward<Body>(body));
  }

  std::expected<std::vector<Recorded>, StoreError> record_all(
      std::span<const Delivery> deliveries,
      std::span<const std::int64_t> received_ms) override {
    return transaction(
        "record a delivery",
        [&]() -> std::expected<std::vector<Recorded>, StoreError> {
          std::vector<Recorded> recorded;
          recorded.reserve(deliveries.size());
          PgParams params(5);
          for (std::size_t at = 0; at < deliveries.size(); ++at) {
            const Delivery& delivery = deliveries[at];
            params.clear();
            params.add(std::string_view(delivery.delivery_id));
            params.add(std::string_view(delivery.item_id));
            params.add(std::string_view(delivery.action));
            params.add(delivery.updated_at);
            params.add(received_ms[at]);
            auto done = run(INSERT, params, "record a delivery");
            if (!done) return std::unexpected(std::move(done.error()));
            recorded.push_back(done->affected() == 1 ? Recorded::New
                                                     : Recorded::Duplicate);
          }
          return recorded;
        });
  }

  std::expected<std::vector<PendingItem>, StoreError> pending(
      std::int64_t limit) override {
    PgParams params(1);
    params.add(limit);
    auto rows = run(PENDING, params, "read pending deliveries");
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<PendingItem> items;
    items.reserve(static_cast<std::size_t>(rows->size()));
    for (int row = 0; row < rows->size(); ++row) {
      items.push_back({.item_id = std::string(rows->text(row, 0)),
                       .last_action = std::string(rows->text(row, 1)),
                       .through = rows->integer(row, 2),
                       .updated_at = rows->optional_text(row, 3)});
    }
    return items;
  }

  std::expected<std::int64_t, StoreError> pending_count() override {
    auto rows = run(PENDING_COUNT, PgParams{}, "count pending deliveries");
    if (!rows) return std::unexpected(std::move(rows.error()));
    return rows->size() > 0 ? rows->integer(0, 0) : 0;
  }

  std::expected<void, StoreError> settle(
      std::span<const PendingItem> items,
      std::int64_t forget_before_ms) override {
    return transaction(
        "settle deliveries", [&]() -> std::expected<void, StoreError> {
          PgParams params(2);
          for (const PendingItem& item : items) {
            params.clear();
            params.add(std::string_view(item.item_id));
            params.add(item.through);
            if (auto done = run(SETTLE, params, "settle deliveries"); !done) {
              return std::unexpected(std::move(done.error()));
            }
          }
          params.clear();
          params.add(forget_before_ms);
          if (auto done = run(PRUNE, params, "forget old deliveries"); !done) {
            return std::unexpected(std::move(done.error()));
          }
          return {};
        });
  }
};

}  // namespace

bool is_journal_table(std::string_view name) {
  return name == "journal_deliveries" || name == "worker_lease";
}

std::string in_schema(std::string_view sql, const std::string& schema) {
  std::string out;
  out.reserve(sql.size() + 64);
  for (const char c : sql) {
    if (c == '@') {
      out += schema;
    } else {
      out += c;
    }
  }
  return out;
}

StoreError journal_failure(const std::string& shown, const PgFailure& failure,
                           std::string_view doing) {
  const StoreErrorKind kind = failure_kind(failure);
  std::string_view what = "cannot use the delivery journal";
  switch (kind) {
    case StoreErrorKind::Busy:
      what = "the delivery journal stayed locked longer than the wait";
      break;
    case StoreErrorKind::Full:
      what = "the database's disk is full; the delivery was not recorded";
      break;
    case StoreErrorKind::Corrupt:
      what = "the delivery journal is damaged";
      break;
    case StoreErrorKind::ReadOnly:
      what = "the delivery journal cannot be written";
      break;
    default:
      if (failure.connection_lost) {
        what = "the connection to the database is lost";
      }
      break;
  }
  std::string message =
      shown + ": " + std::string(what) + " (" + std::string(doing) + ")";
  if (!failure.message.empty()) message += ": " + failure.message;
  return {.kind = kind, .message = std::move(message)};
}

std::expected<JournalSession, StoreError> open_journal_session(
    const std::string& conninfo, const std::string& shown,
    const std::string& schema, std::chrono::milliseconds wait) {
  JournalSession c{
      .db = {}, .shown = shown + " (schema " + schema + ")", .schema = {}};
  if (!valid_schema_name(schema)) {
    return std::unexpected(SessionSetup{c}.error(
        StoreErrorKind::InvalidArgument,
        "a schema is named with lower-case letters, digits and "
        "underscores, not starting with a digit or pg_, at most 63 bytes"));
  }
  c.schema = quoted_identifier(schema);
  auto opened = PgConnection::open(conninfo);
  if (!opened) {
    return std::unexpected(journal_failure(c.shown, opened.error(), "connect"));
  }
  c.db = std::move(*opened);
  SessionSetup setup{c};
  // Durable at COMMIT whatever the server's default, so that a delivery
  // answered 202 survives the server's crash; every wait and statement
  // bounded, so that a stalled server ends a call rather than hang it (a
  // statement's bound past the lock's, so that a lock waited for reads as
  // Busy).
  const long long bound =
      std::max<long long>(static_cast<long long>(wait.count()), 1);
  c.db.set_statement_bound(std::chrono::milliseconds(2 * bound));
  if (auto set = setup.execute(
          "SET synchronous_commit = on; SET lock_timeout = " +
              std::to_string(bound) +
              "; SET statement_timeout = " + std::to_string(2 * bound) +
              "; SET idle_in_transaction_session_timeout = " +
              std::to_string(2 * bound),
          "set up the session");
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto checked = setup.prepare_schema(schema); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return c;
}

std::expected<std::unique_ptr<JournalEngine>, StoreError> open_postgres_journal(
    const std::string& conninfo, const std::string& shown,
    const std::string& schema, std::chrono::milliseconds wait) {
  auto session = open_journal_session(conninfo, shown, schema, wait);
  if (!session) return std::unexpected(std::move(session.error()));
  auto journal = std::make_unique<PostgresJournal>(std::move(*session));
  JournalSession& c = journal->c;
  for (const Statement* statement :
       {&INSERT, &PENDING, &PENDING_COUNT, &SETTLE, &PRUNE}) {
    if (auto prepared =
            c.db.prepare(statement->name, in_schema(statement->sql, c.schema));
        !prepared) {
      return std::unexpected(
          journal_failure(c.shown, prepared.error(), "prepare"));
    }
  }
  return journal;
}

}  // namespace service::sync::recipient_store::detail
