// What the store's tests share: a temporary folder, a whole run done the way
// a caller does one, and plain SQLite reads of the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "sync/recipient_store.hpp"

namespace service::sync::recipient_store::testing {

// A folder of its own under the system's temporary folder, removed after.
class TempDir : public test::TempFolder {
 public:
  TempDir() : TempFolder("store_test") {}
};

// A record of `key` for item `item`, told apart by its Discord user name.
[[nodiscard]] inline Recipient record(std::string key, std::string item,
                                      std::string user = "u") {
  return Recipient{.source_row_id = std::move(item),
                   .discord_username = std::move(user),
                   .recipient_key = std::move(key)};
}

[[nodiscard]] inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A new store at `path`; fails the test when it cannot be made.
[[nodiscard]] inline Store create_store(const std::string& path) {
  auto opened = Store::open(path, {.create = true});
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  return std::move(*opened);
}

// A whole run to `current`, read, changed and committed as a tool does it.
inline RunRecord whole_run(Store& store, std::span<const Recipient> current,
                           const RunInfo& info = {.source = "export.tsv"}) {
  auto state = store.read_state();
  EXPECT_TRUE(state.has_value());
  if (!state) return {};
  auto session = store.begin_write(*state, std::chrono::seconds(5));
  EXPECT_TRUE(session.has_value()) << session.error();
  if (!session) return {};
  auto run = session->apply_whole(info, current,
                                  compute_changes(session->base(), current));
  EXPECT_TRUE(run.has_value()) << run.error();
  auto done = session->commit();
  EXPECT_TRUE(done.has_value()) << done.error();
  return run.value_or(RunRecord{});
}

// The one integer `sql` gives on the file at `path`, through a connection of
// the test's own.
[[nodiscard]] inline std::int64_t sql_integer(const std::string& path,
                                              const char* sql) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

[[nodiscard]] inline std::string sql_text(const std::string& path,
                                          const char* sql) {
  sqlite3* db = nullptr;
  std::string value = "(none)";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

inline bool sql_exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  bool done = false;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) == SQLITE_OK) {
    done = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return done;
}

// Counts every write to the store's tables in a table of the test's own
// (`audit`, a row naming the table and the statement for each).
inline void audit_writes(const std::string& path) {
  std::string sql = "CREATE TABLE audit (name TEXT);";
  for (const char* table : {"runs", "recipients", "recipient_order", "versions",
                            "changes", "item_times"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql += std::string("CREATE TRIGGER audit_") + table + "_" + op +
             " AFTER " + op + " ON " + table +
             " BEGIN INSERT INTO audit VALUES ('" + table + " " + op +
             "'); END;";
    }
  }
  ASSERT_TRUE(sql_exec(path, sql.c_str()));
}

// Each row `sql` gives in `db` as "a|b|c\n": a blob in hex, a null as NULL.
// A statement that fails says so in the text, with SQLite's message.
[[nodiscard]] inline std::string query_rows(sqlite3* db,
                                            const std::string& sql) {
  std::string out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    return "(failed: " + sql + ": " + sqlite3_errmsg(db) + ")\n";
  }
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(s)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      if (i > 0) out += '|';
      if (sqlite3_column_type(s, i) == SQLITE_BLOB) {
        const auto* bytes =
            static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
        for (int b = 0; b < sqlite3_column_bytes(s, i); ++b) {
          out += "0123456789abcdef"[bytes[b] >> 4];
          out += "0123456789abcdef"[bytes[b] & 15];
        }
        continue;
      }
      const unsigned char* text = sqlite3_column_text(s, i);
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out += '\n';
  }
  if (code != SQLITE_DONE) out += std::string("(") + sqlite3_errmsg(db) + ")";
  sqlite3_finalize(s);
  return out;
}

}  // namespace service::sync::recipient_store::testing
