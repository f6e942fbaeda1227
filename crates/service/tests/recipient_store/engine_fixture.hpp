// The store's tests that hold on both engines: each runs once over a file
// (SQLite) and once over a fresh schema of the tests' PostgreSQL cluster,
// with plain SQL reads and a count of the writes through a connection of
// the test's own. Instantiate a suite with STORE_ON_EACH_ENGINE(Suite).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "recipient_store/store_support.hpp"
#include "support/pg_cluster.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/postgres.hpp"

namespace service::sync::recipient_store::testing {

class OnEachEngine : public ::testing::TestWithParam<StoreEngine> {
 protected:
  [[nodiscard]] bool on_postgres() const {
    return GetParam() == StoreEngine::Postgres;
  }
  // The store's address: a file, or the cluster's address.
  [[nodiscard]] std::string address() const {
    return on_postgres() ? test::shared_pg_cluster().address()
                         : dir_.file("store.db");
  }
  [[nodiscard]] OpenOptions options(OpenOptions given = {}) const {
    given.schema = schema_;
    return given;
  }
  [[nodiscard]] std::expected<Store, StoreError> open(
      OpenOptions given = {}) const {
    return Store::open(address(), options(std::move(given)));
  }
  [[nodiscard]] Store create() const {
    auto opened = open({.create = true});
    if (!opened) {
      ADD_FAILURE() << opened.error();
      std::abort();
    }
    return std::move(*opened);
  }

  // Runs `sql` on the store's tables through a connection of the test's
  // own; the first column of its first row as text ("(none)": no row,
  // "(failed)": an error).
  [[nodiscard]] std::string sql_text(const std::string& sql) const {
    if (!on_postgres())
      return testing::sql_text(dir_.file("store.db"), sql.c_str());
    auto db = pg();
    if (!db) return "(failed)";
    auto rows = db->query(sql, {});
    if (!rows) return "(failed) " + rows.error().message;
    if (rows->size() == 0) return "(none)";
    return std::string(rows->text(0, 0));
  }
  [[nodiscard]] std::int64_t sql_integer(const std::string& sql) const {
    const std::string text = sql_text(sql);
    std::int64_t value = -1;
    const auto read =
        std::from_chars(text.data(), text.data() + text.size(), value);
    return read.ec == std::errc() ? value : -1;
  }
  bool sql_exec(const std::string& sql) const {
    if (!on_postgres())
      return testing::sql_exec(dir_.file("store.db"), sql.c_str());
    auto db = pg();
    return db && db->execute(sql).has_value();
  }

  // The first column of each row `sql` gives, a line each.
  [[nodiscard]] std::string sql_lines(const std::string& sql) const {
    std::string out;
    if (!on_postgres()) {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(dir_.file("store.db").c_str(), &db,
                          SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        out = testing::query_rows(db, sql);
      }
      sqlite3_close(db);
    } else if (auto db = pg()) {
      auto rows = db->query(sql, {});
      if (!rows) return "(failed) " + rows.error().message;
      for (int row = 0; row < rows->size(); ++row) {
        out += rows->is_null(row, 0) ? "NULL" : std::string(rows->text(row, 0));
        out += '\n';
      }
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Makes every insert into `table` fail, as a refused row would.
  void refuse_inserts(const std::string& table) const {
    if (!on_postgres()) {
      ASSERT_TRUE(sql_exec("CREATE TRIGGER refuse AFTER INSERT ON " + table +
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
      return;
    }
    ASSERT_TRUE(sql_exec("CREATE FUNCTION public." + schema_ +
                         "_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ "
                         "BEGIN RAISE EXCEPTION 'refused'; END $$;"
                         "CREATE TRIGGER refuse AFTER INSERT ON " +
                         table + " FOR EACH ROW EXECUTE FUNCTION public." +
                         schema_ + "_refuse();"));
  }

  // Counts every row written to the store's tables from now on (take_audit
  // says "table OP count, ..." and starts again).
  void audit_writes() const {
    if (!on_postgres()) {
      testing::audit_writes(dir_.file("store.db"));
      return;
    }
    // The count lives outside the store's schema, which holds only the
    // store's tables.
    std::string sql = "CREATE TABLE public." + schema_ +
                      "_audit (name text COLLATE \"C\");"
                      "CREATE FUNCTION public." +
                      schema_ +
                      "_audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                      "INSERT INTO public." +
                      schema_ +
                      "_audit VALUES (TG_TABLE_NAME || ' ' || TG_OP); "
                      "RETURN NULL; END $$;";
    for (const char* table : {"runs", "recipients", "recipient_order",
                              "versions", "changes", "item_times"}) {
      sql += std::string(
                 "CREATE TRIGGER audit AFTER INSERT OR UPDATE OR "
                 "DELETE ON ") +
             table + " FOR EACH ROW EXECUTE FUNCTION public." + schema_ +
             "_audit();";
    }
    ASSERT_TRUE(sql_exec(sql));
  }
  [[nodiscard]] std::string take_audit() const {
    const std::string table =
        on_postgres() ? "public." + schema_ + "_audit" : std::string("audit");
    const std::string count =
        on_postgres() ? "string_agg(name || ' ' || n, ', ' ORDER BY name)"
                      : "group_concat(name || ' ' || n, ', ')";
    std::string seen = sql_text("SELECT coalesce(" + count +
                                ", '') FROM (SELECT name, count(*) AS n FROM " +
                                table + " GROUP BY name ORDER BY name) AS a");
    if (seen == "(none)") seen.clear();
    static_cast<void>(sql_exec("DELETE FROM " + table));
    return seen;
  }

  TempDir dir_;
  std::string schema_ = test::fresh_pg_schema();

 private:
  [[nodiscard]] std::optional<detail::PgConnection> pg() const {
    auto db = detail::PgConnection::open(test::shared_pg_cluster().address());
    if (!db) return std::nullopt;
    if (!db->execute("SET search_path = " +
                     detail::quoted_identifier(schema_))) {
      return std::nullopt;
    }
    return std::move(*db);
  }
};

[[nodiscard]] inline std::string engine_name(
    const ::testing::TestParamInfo<StoreEngine>& info) {
  return info.param == StoreEngine::Postgres ? "Postgres" : "Sqlite";
}

}  // namespace service::sync::recipient_store::testing

#define STORE_ON_EACH_ENGINE(suite)                                 \
  INSTANTIATE_TEST_SUITE_P(                                         \
      , suite,                                                      \
      ::testing::Values(                                            \
          ::service::sync::recipient_store::StoreEngine::Sqlite,    \
          ::service::sync::recipient_store::StoreEngine::Postgres), \
      ::service::sync::recipient_store::testing::engine_name)
