// recipient-ingest over PostgreSQL when the database fails under a run. To
// hit the write window every time, another session holds the store's info
// row FOR UPDATE (reads pass, a run's update of it waits): the run takes the
// store's write lock, then waits on that row, and the fault strikes then.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_command.hpp"
#include "support/file_text.hpp"
#include "support/first_export.hpp"
#include "support/fresh_folder.hpp"
#include "support/pg_cluster.hpp"
#include "sync/recipient_store/postgres.hpp"

namespace service::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::recipient_store::detail::PgConnection;
using sync::recipient_store::detail::PgParams;
using steady = std::chrono::steady_clock;

const std::string AFTER =
    "Title\tgithub_profile_url\tdiscord_username\tdiscord_user_id\n"
    "Ada\thttps://github.com/ada\tada_l\t1001\n"
    "Grace\thttps://github.com/grace\tgrace\t1002\n"
    "Linus\t\t\t\n"
    "Zed\thttps://github.com/zed\tzed\t1009\n";

using test::read_file;

class PgFaultsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_folder("recipient_ingest_pg_faults_");
    std::ofstream(dir_ / "before.tsv") << test::FIRST_EXPORT;
    std::ofstream(dir_ / "after.tsv") << AFTER;
  }
  void TearDown() override { fs::remove_all(dir_); }

  tool_test::Finished tool(const test::PgCluster& cluster,
                           const std::string& schema,
                           std::vector<std::string> args) const {
    args.insert(args.begin(), TOOL_PATH);
    args.insert(args.end(),
                {"--store", cluster.address(), "--store-schema", schema});
    return tool_test::run_command(
        {.argv = args,
         .environment = tool_test::inherited_environment(),
         .folder = dir_,
         .limit = 30s});
  }

  // What the store reads as: its history and its export.
  std::string state(const test::PgCluster& cluster,
                    const std::string& schema) const {
    const auto history = tool(cluster, schema, {"history", "--report", "json"});
    const auto exported = tool(cluster, schema, {"store", "export"});
    return std::to_string(history.status) + history.out + history.err +
           std::to_string(exported.status) + exported.out + exported.err;
  }

  fs::path dir_;
};

// A session that holds the store's info row, which a run that adds a
// recipient updates, until it is dropped or rolls back.
struct Blocker {
  PgConnection db;
  std::string pid;
};

std::optional<Blocker> block_runs(const test::PgCluster& cluster,
                                  const std::string& schema) {
  auto db = PgConnection::open(cluster.address());
  if (!db) return std::nullopt;
  auto pid = db->query("SELECT pg_backend_pid()", PgParams{});
  if (!pid || !db->execute("BEGIN") ||
      !db->execute("SELECT 1 FROM " + schema +
                   ".store_info WHERE id = 1 FOR UPDATE")) {
    return std::nullopt;
  }
  return Blocker{.db = std::move(*db), .pid = std::string(pid->text(0, 0))};
}

// The backend that holds an advisory lock and waits on the blocker's row:
// a run inside its write. Empty if none does within a few seconds.
std::string await_writer(const test::PgCluster& cluster,
                         const Blocker& blocker) {
  auto db = PgConnection::open(cluster.address());
  if (!db) return "";
  PgParams params;
  params.add(std::int64_t{std::stoll(blocker.pid)});
  const auto until = steady::now() + 10s;
  while (steady::now() < until) {
    auto rows = db->query(
        "SELECT a.pid FROM pg_stat_activity a JOIN pg_locks l USING (pid) "
        "WHERE l.locktype = 'advisory' AND l.granted "
        "AND $1::integer = ANY (pg_blocking_pids(a.pid))",
        params);
    if (rows && rows->size() > 0) return std::string(rows->text(0, 0));
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// The password the cluster's password file holds, which no message shows.
std::string cluster_password(const test::PgCluster& cluster) {
  std::string line = read_file(cluster.password_file());
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line.substr(line.rfind(':') + 1);
}

// The run's backend ended, or the whole server stopped and started again,
// while the run writes: exit 2 with one line, no password shown, the report
// file as it was, and the store at the run before; the next run succeeds.
TEST_F(PgFaultsTool, ARunCutInItsWriteLeavesTheRunBefore) {
  // A cluster of its own, since one case stops and starts it.
  auto cluster = test::start_pg_cluster();
  ASSERT_TRUE(cluster) << cluster.error();
  const test::PgClusterStop stop{*cluster};
  const std::string password = cluster_password(*cluster);
  ASSERT_FALSE(password.empty());

  struct Case {
    const char* name;
    bool restart;                       // else the run's backend is terminated
    std::optional<std::string> report;  // the report file before the run
  };
  const Case cases[] = {
      {"backend terminated, no report file", false, std::nullopt},
      {"backend terminated, a report file", false, "old report\n"},
      {"server restarted, no report file", true, std::nullopt},
      {"server restarted, a report file", true, "old report\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string schema = test::fresh_pg_schema();
    ASSERT_EQ(tool(*cluster, schema, {"--init-store", "before.tsv"}).status, 0);
    const std::string before = state(*cluster, schema);
    const fs::path report = dir_ / "report.json";
    fs::remove(report);
    if (c.report) std::ofstream(report) << *c.report;

    auto blocker = block_runs(*cluster, schema);
    ASSERT_TRUE(blocker);
    tool_test::Finished run;
    std::thread running([&] {
      run = tool(*cluster, schema,
                 {"after.tsv", "--wait-lock", "20", "--output", "report.json"});
    });
    const std::string writer = await_writer(*cluster, *blocker);
    EXPECT_NE(writer, "");
    if (c.restart) {
      EXPECT_TRUE(test::stop_pg_server(*cluster));
      EXPECT_TRUE(test::start_pg_server(*cluster));
    } else if (!writer.empty()) {
      auto killer = PgConnection::open(cluster->address());
      ASSERT_TRUE(killer);
      PgParams pid;
      pid.add(std::int64_t{std::stoll(writer)});
      EXPECT_TRUE(
          killer->query("SELECT pg_terminate_backend($1::integer)", pid));
    }
    running.join();
    blocker.reset();

    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with("\n") &&
                run.err.find('\n') == run.err.size() - 1)
        << run.err;
    EXPECT_EQ(run.err.find(password), std::string::npos) << run.err;
    if (c.report) {
      EXPECT_EQ(read_file(report), *c.report);
    } else {
      EXPECT_FALSE(fs::exists(report));
    }
    EXPECT_EQ(state(*cluster, schema), before);
    const auto again = tool(*cluster, schema, {"after.tsv"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(state(*cluster, schema), before);
  }
}

// A statement held by another session's lock ends at the run's bound, and
// so does the wait for the write lock another run holds: exit 2, the store
// named busy, nothing written.
TEST_F(PgFaultsTool, EndsAWaitOnAnotherSessionsLockAtTheBound) {
  const auto& cluster = test::shared_pg_cluster();
  const std::string schema = test::fresh_pg_schema();
  ASSERT_EQ(tool(cluster, schema, {"--init-store", "before.tsv"}).status, 0);
  const std::string before = state(cluster, schema);

  auto blocker = block_runs(cluster, schema);
  ASSERT_TRUE(blocker);
  // The row held: the run's update waits past --wait-lock.
  const auto held = tool(cluster, schema, {"after.tsv", "--wait-lock", "0.5"});
  EXPECT_EQ(held.status, 2) << held.err;
  EXPECT_FALSE(held.timed_out);
  EXPECT_NE(held.err.find("the store is being written by another run"),
            std::string::npos)
      << held.err;

  // The write lock held by a run that waits on the row.
  tool_test::Finished first;
  std::thread running([&] {
    first = tool(cluster, schema, {"after.tsv", "--wait-lock", "20"});
  });
  EXPECT_NE(await_writer(cluster, *blocker), "");
  for (const char* wait : {"0", "0.5"}) {
    SCOPED_TRACE(wait);
    const auto second =
        tool(cluster, schema, {"after.tsv", "--wait-lock", wait});
    EXPECT_EQ(second.status, 2) << second.err;
    EXPECT_FALSE(second.timed_out);
    EXPECT_NE(second.err.find("the store is being written by another run"),
              std::string::npos)
        << second.err;
  }
  EXPECT_EQ(state(cluster, schema), before);
  // Let go: the waiting run goes through.
  static_cast<void>(blocker->db.execute("ROLLBACK"));
  running.join();
  EXPECT_EQ(first.status, 0) << first.err;
}

}  // namespace
}  // namespace service::tools
