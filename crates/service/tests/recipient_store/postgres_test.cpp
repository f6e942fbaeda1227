// The store's address (file or PostgreSQL, and its shown form) and the
// libpq layer beneath the PostgreSQL engine, against the tests' cluster.
#include "sync/recipient_store/postgres.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/pg_cluster.hpp"
#include "sync/recipient_store/store_address.hpp"

namespace service::sync::recipient_store {
namespace {

TEST(StoreAddress, TellsPostgresFromFiles) {
  struct Case {
    const char* text;
    StoreEngine engine;
    const char* shown;
  };
  const Case cases[] = {
      {"store.db", StoreEngine::Sqlite, "store.db"},
      {"./dbname=x", StoreEngine::Sqlite, "./dbname=x"},
      {"a=b.db", StoreEngine::Sqlite, "a=b.db"},
      {"postgres.db", StoreEngine::Sqlite, "postgres.db"},
      {"postgresql:/x", StoreEngine::Sqlite, "postgresql:/x"},
      {"postgresql://u:secret@db.example:5433/ingest", StoreEngine::Postgres,
       "user=u dbname=ingest host=db.example port=5433"},
      {"postgres://db/ingest?password=secret&sslmode=require",
       StoreEngine::Postgres, "dbname=ingest host=db sslmode=require"},
      {"  host=/run/pg dbname='my db' password=secret", StoreEngine::Postgres,
       "dbname='my db' host=/run/pg"},
      {"dbname = x", StoreEngine::Postgres, "dbname=x"},
      {"host=db password='unclosed", StoreEngine::Postgres,
       "a PostgreSQL address that libpq cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StoreAddress address = parse_store_address(c.text);
    EXPECT_EQ(address.engine, c.engine);
    EXPECT_EQ(address.target, c.text);
    EXPECT_EQ(address.shown, c.shown);
    EXPECT_EQ(address.shown.find("secret"), std::string::npos);
  }
}

TEST(PostgresLayer, RunsParametersAndMapsFailures) {
  const auto& cluster = test::shared_pg_cluster();
  auto connection = detail::PgConnection::open(cluster.address());
  ASSERT_TRUE(connection.has_value()) << connection.error().message;

  // Texts go as bytes with their length, integers as text, NULL as NULL.
  detail::PgParams params;
  const std::string text = "it's \"quoted\"";
  params.add(std::string_view(text));
  params.add(std::int64_t{-42});
  params.add_null();
  auto rows = connection->query(
      "SELECT $1::text COLLATE \"C\", $2::bigint, $3::text IS NULL", params);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->text(0, 0), text);
  EXPECT_EQ(rows->integer(0, 1), -42);
  EXPECT_EQ(rows->text(0, 2), "t");

  // PostgreSQL's text cannot hold NUL: the server refuses it.
  detail::PgParams nul;
  const std::string with_nul("a\0b", 3);
  nul.add(std::string_view(with_nul));
  auto refused = connection->query("SELECT $1::text", nul);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(detail::failure_kind(refused.error()),
            StoreErrorKind::InvalidArgument);

  // A lock another connection holds, past lock_timeout: Busy.
  auto other = detail::PgConnection::open(cluster.address());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->execute("BEGIN; SELECT pg_advisory_xact_lock(7)"));
  ASSERT_TRUE(connection->execute("BEGIN; SET LOCAL lock_timeout = 50"));
  auto waited = connection->execute("SELECT pg_advisory_xact_lock(7)");
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(detail::failure_kind(waited.error()), StoreErrorKind::Busy);
  EXPECT_TRUE(connection->in_transaction());
  ASSERT_TRUE(connection->execute("ROLLBACK"));
  EXPECT_FALSE(connection->in_transaction());
}

TEST(PostgresLayer, AWrongPasswordIsRefusedWithoutShowingIt) {
  const auto& cluster = test::shared_pg_cluster();
  auto connection = detail::PgConnection::open(
      "host=" + cluster.folder.string() +
      " port=" + std::to_string(cluster.port) + " user=" + cluster.user +
      " dbname=postgres password=wrong-secret passfile=/nonexistent");
  ASSERT_FALSE(connection.has_value());
  EXPECT_TRUE(connection.error().connection_lost);
  EXPECT_NE(connection.error().message.find("password authentication failed"),
            std::string::npos)
      << connection.error().message;
  EXPECT_EQ(connection.error().message.find("wrong-secret"), std::string::npos);
}

}  // namespace
}  // namespace service::sync::recipient_store
