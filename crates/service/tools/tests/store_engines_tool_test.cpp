// recipient-ingest over either engine: one table of tool runs, played in
// order once over a store file and once over a PostgreSQL schema, must give
// the same documents byte for byte and the same exit statuses; only the
// store's name in a message and the runs' times differ.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "run_command.hpp"
#include "support/first_export.hpp"
#include "support/fresh_folder.hpp"
#include "support/pg_cluster.hpp"
#include "sync/recipient_store/store_address.hpp"

namespace service::tools {
namespace {

namespace fs = std::filesystem;

const std::string AFTER(test::SECOND_EXPORT);
// A JSON Lines cell with a NUL, which no engine keeps.
const std::string NUL_ROW =
    R"({"row_id": "9", "fields": {"Title": "a\u0000b", "discord_user_id": "9"}})"
    "\n";

// One step of the table: the tool's arguments, STORE standing for the
// store's address (and SCHEMA for its schema option, given on PostgreSQL).
struct Step {
  const char* name;
  std::vector<std::string> argv;
  int status;
};

const Step STEPS[] = {
    {"a store that does not exist", {"--store", "STORE", "before.tsv"}, 2},
    // Its report cannot be written: the store it made is not left behind.
    {"a first run that fails",
     {"--store", "STORE", "--init-store", "before.tsv", "--output",
      "missing/report.json"},
     2},
    {"and made no store", {"history", "--store", "STORE"}, 2},
    {"the first run makes it",
     {"--store", "STORE", "--init-store", "before.tsv"},
     0},
    {"the second run", {"--store", "STORE", "after.tsv"}, 0},
    {"too many removed",
     {"--store", "STORE", "--max-removed", "0", "before.tsv"},
     2},
    {"a NUL in a cell",
     {"--store", "STORE", "--format", "jsonl", "nul.jsonl"},
     2},
    {"the history", {"history", "--store", "STORE"}, 0},
    {"the history as text",
     {"history", "--store", "STORE", "--report", "text"},
     0},
    {"a key's versions",
     {"history", "--store", "STORE", "oldname", "--report", "text"},
     0},
    {"a key in another case", {"history", "--store", "STORE", "ADA"}, 0},
    {"the edits of a field",
     {"history", "--store", "STORE", "--field", "discord_username", "--limit",
      "1"},
     0},
    {"the export", {"store", "export", "--store", "STORE"}, 0},
    {"an import into a store with runs",
     {"store", "import", "before.tsv", "--store", "STORE"},
     2},
    {"forgetting a current recipient",
     {"store", "forget", "--store", "STORE", "ada"},
     2},
    {"forgetting a removed one",
     {"store", "forget", "--store", "STORE", "oldname"},
     0},
    {"its versions are gone",
     {"history", "--store", "STORE", "oldname", "--report", "text"},
     0},
    {"forgetting it again",
     {"store", "forget", "--store", "STORE", "oldname"},
     0},
};

class StoreEnginesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_folder("recipient_ingest_engines_");
    std::ofstream(dir_ / "before.tsv") << test::FIRST_EXPORT;
    std::ofstream(dir_ / "after.tsv") << AFTER;
    std::ofstream(dir_ / "nul.jsonl") << NUL_ROW;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The outcome of `step` on the store at `address`, with the store's shown
  // name and every time put as placeholders.
  std::string outcome(const Step& step, const std::string& address,
                      const std::string& schema) const {
    std::vector<std::string> argv = {TOOL_PATH};
    for (const std::string& arg : step.argv) {
      argv.push_back(arg == "STORE" ? address : arg);
    }
    if (!schema.empty()) {
      argv.push_back("--store-schema");
      argv.push_back(schema);
    }
    const auto done = tool_test::run_command(
        {.argv = argv,
         .environment = tool_test::inherited_environment(),
         .folder = dir_});
    std::string text = "status " + std::to_string(done.status) + "\nout:\n" +
                       done.out + "\nerr:\n" + done.err;
    const std::string shown =
        sync::recipient_store::parse_store_address(address).shown +
        (schema.empty() ? "" : " (schema " + schema + ")");
    for (std::size_t at = 0;
         (at = text.find(shown, at)) != std::string::npos;) {
      text.replace(at, shown.size(), "STORE");
    }
    static const std::regex time(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3})?Z");
    return std::regex_replace(text, time, "TIME");
  }

  fs::path dir_;
};

TEST_F(StoreEnginesTool, GivesTheSameDocumentsAndStatusesOnBothEngines) {
  const auto& cluster = test::shared_pg_cluster();
  const std::string schema = test::fresh_pg_schema();
  for (const Step& step : STEPS) {
    SCOPED_TRACE(step.name);
    const std::string on_file = outcome(step, "s.db", "");
    const std::string on_postgres = outcome(step, cluster.address(), schema);
    EXPECT_EQ(on_postgres, on_file);
    EXPECT_TRUE(
        on_file.starts_with("status " + std::to_string(step.status) + "\n"))
        << on_file;
  }
}

// The password reaches libpq only: from the password file here. One in the
// address on the command line, which `ps` shows, is refused unshown; a
// wrong one in the password file fails with libpq's words, also unshown.
TEST_F(StoreEnginesTool, ShowsNoPassword) {
  const auto& cluster = test::shared_pg_cluster();
  const std::string schema = test::fresh_pg_schema();
  const auto tool = [&](std::vector<std::string> args,
                        std::vector<std::string> environment) {
    args.insert(args.begin(), TOOL_PATH);
    return tool_test::run_command(
        {.argv = args, .environment = environment, .folder = dir_});
  };
  const std::string in_address =
      "postgresql://" + cluster.user +
      ":hunter2-secret@127.0.0.1:" + std::to_string(cluster.port) + "/" +
      cluster.database;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--store", in_address, "--init-store", "before.tsv"},
           {"history", "--store", in_address},
           {"store", "copy", "--from", "s.db", "--store", in_address}}) {
    SCOPED_TRACE(args[0]);
    const auto refused = tool(args, tool_test::inherited_environment());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err.find("hunter2"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("PGPASSFILE"), std::string::npos) << refused.err;
  }
  // A wrong password in a password file of PGPASSFILE.
  const fs::path wrong = dir_ / "wrong.pgpass";
  std::ofstream(wrong) << "*:*:*:" << cluster.user << ":hunter3-secret\n";
  fs::permissions(wrong, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> environment = tool_test::inherited_environment();
  environment.push_back("PGPASSFILE=" + wrong.string());
  const std::string address =
      "host=127.0.0.1 port=" + std::to_string(cluster.port) +
      " user=" + cluster.user + " dbname=postgres";
  const auto denied = tool({"--store", address, "--store-schema", schema,
                            "--init-store", "before.tsv"},
                           environment);
  EXPECT_EQ(denied.status, 2);
  EXPECT_EQ(denied.err.find("hunter3"), std::string::npos) << denied.err;
  EXPECT_NE(denied.err.find("password authentication failed"),
            std::string::npos)
      << denied.err;
  EXPECT_EQ(denied.out, "");
}

// A store copied from a file into PostgreSQL and back reads the same in
// each, times and all, and the next run gives the same document in each.
TEST_F(StoreEnginesTool, CopiesAStoreBetweenEnginesWhole) {
  const auto& cluster = test::shared_pg_cluster();
  const std::string schema = test::fresh_pg_schema();
  const auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), TOOL_PATH);
    return tool_test::run_command(
        {.argv = args,
         .environment = tool_test::inherited_environment(),
         .folder = dir_});
  };
  ASSERT_EQ(tool({"--store", "s.db", "--init-store", "before.tsv"}).status, 0);
  ASSERT_EQ(tool({"--store", "s.db", "after.tsv"}).status, 0);
  ASSERT_EQ(tool({"store", "forget", "--store", "s.db", "oldname"}).status, 0);
  const std::string address = cluster.address();
  const auto copied = tool({"store", "copy", "--from", "s.db", "--store",
                            address, "--store-schema", schema});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const auto back = tool({"store", "copy", "--from", address, "--from-schema",
                          schema, "--store", "c.db"});
  ASSERT_EQ(back.status, 0) << back.err;
  // Into a store that holds runs: refused.
  const auto again = tool({"store", "copy", "--from", "s.db", "--store",
                           address, "--store-schema", schema});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("holds runs already"), std::string::npos)
      << again.err;

  const std::vector<std::vector<std::string>> reads = {
      {"history", "--report", "json"},
      {"history", "--report", "text"},
      {"history", "ada", "--report", "text"},
      {"history", "--field", "discord_username"},
      {"store", "export"},
  };
  const auto on = [&](const std::vector<std::string>& read,
                      const std::string& store, const std::string& named) {
    std::vector<std::string> args = read;
    args.insert(args.end(), {"--store", store});
    if (!named.empty()) args.insert(args.end(), {"--store-schema", named});
    const auto done = tool(args);
    return std::to_string(done.status) + "\n" + done.out + done.err;
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read[0] + " " + read[1]);
    const std::string file = on(read, "s.db", "");
    EXPECT_TRUE(file.starts_with("0\n")) << file;
    EXPECT_EQ(on(read, address, schema), file);
    EXPECT_EQ(on(read, "c.db", ""), file);
  }
  // The next run over each: the same document (its own times apart).
  static const std::regex time(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3})?Z");
  const auto next = [&](const std::string& store, const std::string& named) {
    std::vector<std::string> args = {"--store", store, "before.tsv"};
    if (!named.empty()) args.insert(args.end(), {"--store-schema", named});
    const auto done = tool(args);
    return std::to_string(done.status) + "\n" +
           std::regex_replace(done.out, time, "TIME");
  };
  const std::string file = next("s.db", "");
  EXPECT_EQ(next(address, schema), file);
  EXPECT_EQ(next("c.db", ""), file);
}

}  // namespace
}  // namespace service::tools
