// A run of the tool with each of its file writes failing in turn: the
// fault library (fault_preload.cpp) fails the n-th write, sync, truncate,
// link or rename of a file in the run's folder, for every n until a run
// meets no fault. Each run ends with exit 0 and the new state and report, or
// exit 2 with the store or snapshot and the report as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.hpp"
#include "support/fault_points.hpp"
#include "support/first_export.hpp"

namespace service::tools {
namespace {

namespace fs = std::filesystem;
using tool_test::Command;
using tool_test::Finished;
using tool_test::run_command;

const std::string BEFORE(test::FIRST_EXPORT);
const std::string AFTER =
    "Title\tgithub_profile_url\tdiscord_username\tdiscord_user_id\n"
    "Ada\thttps://github.com/ada\tada_l\t1001\n"
    "New\thttps://github.com/newname\told\t1003\n"
    "Linus\thttps://github.com/linus\tlinus\t1004\n";
const std::string OLD_REPORT = "the previous run's report\n";

// Far above the calls of either run; a loop that reaches it is broken.
constexpr int MAX_RUNS = 400;

std::string contents(const fs::path& file) {
  if (!fs::exists(file)) return "<absent>";
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    found.insert(entry.path().filename().string());
  }
  return found;
}

// "ok", or what SQLite says is wrong with the database at `file`.
std::string integrity(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    result = "cannot open";
  } else {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

// A run into a store there is, into one --init-store makes (with no report
// before it either), or from a snapshot to the next.
enum class Mode { Store, NewStore, Snapshot };

struct Case {
  std::string_view name;
  Mode mode;
  int error;
  bool persist;  // every call from the n-th on fails, as on a full disk
};

class ToolFaultLoop : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(FAULT_WORK_DIR) /
            testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_ / "base");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root_);
  }

  static Finished tool(const fs::path& folder, std::vector<std::string> args,
                       std::vector<std::string> environment = {}) {
    Command command{.argv = {TOOL_PATH},
                    .environment = tool_test::inherited_environment(),
                    .folder = folder,
                    .limit = std::chrono::seconds(60)};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // Each one given stands in place of the inherited one.
    for (const std::string& entry : environment) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(command.environment, [&](const std::string& inherited) {
        return inherited.starts_with(name);
      });
      command.environment.push_back(entry);
    }
    return run_command(command);
  }

  // The run's arguments, in its folder.
  static std::vector<std::string> run_arguments(Mode mode) {
    if (mode == Mode::Store) {
      return {"--store", "s.db", "--output", "report.json", "after.tsv"};
    }
    if (mode == Mode::NewStore) {
      return {"--store",  "s.db",        "--init-store",
              "--output", "report.json", "after.tsv"};
    }
    return {"--previous", "snap.json",   "--write-snapshot", "snap.json",
            "--output",   "report.json", "after.tsv"};
  }

  // What a run leaves in `folder`: the state it keeps (the store's export
  // and integrity, or the snapshot) and the report.
  struct Left {
    std::string state;
    std::string report;
    bool operator==(const Left&) const = default;
    friend void PrintTo(const Left& left, std::ostream* out) {
      *out << left.state << "\nreport: " << left.report;
    }
  };
  static Left left(Mode mode, const fs::path& folder) {
    Left result;
    result.report = contents(folder / "report.json");
    if (mode != Mode::Snapshot && !fs::exists(folder / "s.db")) {
      result.state = "<absent>";
    } else if (mode != Mode::Snapshot) {
      result.state = "integrity: " + integrity(folder / "s.db") + "\n";
      const Finished exported =
          tool(folder, {"store", "export", "--store", "s.db"});
      result.state += "export " + std::to_string(exported.status) + ": " +
                      exported.out + exported.err;
    } else {
      result.state = contents(folder / "snap.json");
    }
    return result;
  }

  // A copy of the folder before the run.
  void copy_base(const fs::path& to) const {
    fs::remove_all(to);
    fs::copy(root_ / "base", to, fs::copy_options::recursive);
  }

  fs::path root_;
};

TEST_F(ToolFaultLoop, EveryFailedWriteLeavesTheOldStateOrTheNew) {
  const Case cases[] = {
      {"a store run, EIO once", Mode::Store, EIO, false},
      {"a store run, a full disk", Mode::Store, ENOSPC, true},
      {"a first store run, EIO once", Mode::NewStore, EIO, false},
      {"a first store run, a full disk", Mode::NewStore, ENOSPC, true},
      {"a snapshot run, EIO once", Mode::Snapshot, EIO, false},
      {"a snapshot run, a full disk", Mode::Snapshot, ENOSPC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root_ / "base";
    fs::remove_all(base);
    fs::create_directories(base);
    put(base / "before.tsv", BEFORE);
    put(base / "after.tsv", AFTER);
    if (c.mode != Mode::NewStore) {
      const std::vector<std::string> first =
          c.mode == Mode::Store
              ? std::vector<std::string>{"--store", "s.db", "--init-store",
                                         "before.tsv"}
              : std::vector<std::string>{"--write-snapshot", "snap.json",
                                         "before.tsv"};
      const Finished made = tool(base, first);
      ASSERT_EQ(made.status, 0) << made.err;
      put(base / "report.json", OLD_REPORT);
    }
    const Left before = left(c.mode, base);

    const fs::path reference = root_ / "reference";
    copy_base(reference);
    const Finished clean = tool(reference, run_arguments(c.mode));
    ASSERT_EQ(clean.status, 0) << clean.err;
    const Left after = left(c.mode, reference);
    ASSERT_NE(before.state, after.state);
    ASSERT_NE(before.report, after.report);
    // The one window left: the report's rename fails once the state moved.
    const Left moved{after.state, before.report};
    const std::string moved_says = c.mode == Mode::Snapshot
                                       ? "; the snapshot was replaced"
                                       : "; the run was committed to the store";

    // A sanitized tool's runtime would refuse to come after the library.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer_options =
        "ASAN_OPTIONS=" +
        (inherited != nullptr ? std::string(inherited) + ":" : "") +
        "verify_asan_link_order=0";
    const fs::path folder = root_ / "run";
    std::set<std::string> allowed = names(reference);
    if (c.mode == Mode::Store) {
      allowed.insert({"s.db-wal", "s.db-shm", "s.db-journal"});
    }
    const fs::path mark = root_ / "fault_injected";
    const auto faulty = [&](int at, std::vector<std::string> more = {}) {
      std::vector<std::string> environment = {
          "LD_PRELOAD=" + std::string(FAULT_LIBRARY),
          "FAULT_UNDER=" + folder.string(),
          "FAULT_AT=" + std::to_string(at),
          "FAULT_ERRNO=" + std::to_string(c.error),
          std::string("FAULT_PERSIST=") + (c.persist ? "1" : "0"),
          "FAULT_MARK=" + mark.string(),
          sanitizer_options};
      environment.insert(environment.end(), more.begin(), more.end());
      return tool(folder, run_arguments(c.mode), environment);
    };
    // The calls of a run without faults, among which the points to run are
    // chosen: a fault at the n-th call changes nothing before it.
    int calls = 0;
    if (!test::every_fault_point_runs()) {
      copy_base(folder);
      const fs::path count = root_ / "fault_count";
      const Finished counting =
          faulty(MAX_RUNS * 10, {"FAULT_COUNT=" + count.string()});
      ASSERT_EQ(counting.status, 0) << counting.err;
      std::istringstream(contents(count)) >> calls;
      ASSERT_GT(calls, 0);
    }
    int failed = 0;
    int windows = 0;
    int points = 0;
    int n = 1;
    for (; n <= MAX_RUNS; ++n) {
      if (!test::fault_point_runs(n, calls)) continue;
      ++points;
      SCOPED_TRACE("the fault at call " + std::to_string(n));
      copy_base(folder);
      fs::remove(mark);
      const Finished run = faulty(n);
      ASSERT_FALSE(run.timed_out);
      const bool injected = fs::exists(mark);
      const Left now = left(c.mode, folder);
      if (run.status == 2) {
        ++failed;
        EXPECT_TRUE(injected) << run.err;
        if (run.err.find(moved_says) != std::string::npos) {
          ++windows;
          EXPECT_EQ(now, moved) << run.err;
        } else {
          EXPECT_EQ(now, before) << run.err;
        }
      } else {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(now, after) << run.err;
      }
      // No file is left behind, whatever failed, but for SQLite's own
      // beside a store there was.
      const std::set<std::string> there = names(folder);
      EXPECT_TRUE(std::ranges::includes(allowed, there)) << run.err;
      if (HasFailure() || !injected) break;
    }
    EXPECT_LT(n, MAX_RUNS);
    // Some fault must have ended a run, or the loop drove nothing.
    EXPECT_GT(failed, 0);
    // A fault once meets the state moved only at the report's own rename; on
    // a full disk so does one met by the folder's sync just before it. A
    // sample of the points may pass that one by.
    if (!c.persist && test::every_fault_point_runs()) {
      EXPECT_EQ(windows, 1);
    } else if (!c.persist) {
      EXPECT_LE(windows, 1);
    }
    std::printf(
        "%.*s: %d of %d runs, %d ended with exit 2, %d after the state "
        "moved\n",
        static_cast<int>(c.name.size()), c.name.data(), points, n, failed,
        windows);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace service::tools
