// The store across processes: runs killed at random moments, twenty writers
// at once, a file-size limit and a read-only file. The processes are the
// helper executable, started and waited for (or killed) here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recipient_store/generations.hpp"
#include "recipient_store/store_support.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

extern char** environ;

namespace service::sync::recipient_store {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A started helper; its standard error goes to `error_file` when given.
struct Child {
  pid_t pid = -1;
};

Child start(std::vector<std::string> args, const std::string& error_file = "") {
  args.insert(args.begin(), STORE_HELPER);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!error_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  Child child;
  if (posix_spawn(&child.pid, STORE_HELPER, &actions, nullptr, argv.data(),
                  environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit status, or 128 + the signal that ended it.
int wait_for(const Child& child) {
  int status = 0;
  if (child.pid < 0 || waitpid(child.pid, &status, 0) != child.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void expect_generation_state(const std::string& path, std::size_t count) {
  EXPECT_EQ(testing::sql_text(path, "PRAGMA integrity_check"), "ok");
  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  auto state = store->read_state();
  ASSERT_TRUE(state.has_value()) << state.error();
  const std::vector<Recipient> expected =
      state->last_run == 0
          ? std::vector<Recipient>{}
          : testing::generation(static_cast<std::uint64_t>(state->last_run),
                                count);
  // Compared whole, but reported short: the lists are long.
  EXPECT_TRUE(state->recipients == expected)
      << "run " << state->last_run << ": " << state->recipients.size()
      << " records, expected " << expected.size();
  auto runs = store->runs();
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(runs->size(), static_cast<std::size_t>(state->last_run));
}

// Each run changes about a tenth of 8,000 records; a kill at any moment
// leaves the run before or the one after, and the next run goes on.
TEST(RecipientStoreProcesses, KilledRunsLeaveTheRunBeforeOrAfter) {
  TempDir dir;
  const std::string path = dir.file("store.db");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Fewer under a sanitizer, which checks the same paths ten times slower.
  constexpr std::size_t COUNT = 3000;
#else
  constexpr std::size_t COUNT = 8000;
#endif
  { Store store = testing::create_store(path); }
  // One run timed first, so that the kills fall anywhere in the runs of
  // this build, sanitized or not.
  const auto timed = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(start({"churn", path, std::to_string(COUNT), "1"})), 0);
  const auto one_run = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - timed);
  std::mt19937 random(20261220);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  int kills = 0;
  while (kills < 12 && std::chrono::steady_clock::now() < deadline) {
    const Child child = start({"churn", path, std::to_string(COUNT), "1000"});
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
            0, 3 * one_run.count())(random)));
    kill(child.pid, SIGKILL);
    const int status = wait_for(child);
    EXPECT_EQ(status, 128 + SIGKILL);
    ++kills;
  }
  SCOPED_TRACE(std::to_string(kills) + " kills");
  expect_generation_state(path, COUNT);
  const std::int64_t before = Store::open(path)->read_state()->last_run;
  EXPECT_EQ(wait_for(start({"churn", path, std::to_string(COUNT), "1"})), 0);
  expect_generation_state(path, COUNT);
  EXPECT_EQ(Store::open(path)->read_state()->last_run, before + 1);
}

// A store killed while it is made is not there or is whole: never an empty
// or half-made database that the next open refuses.
TEST(RecipientStoreProcesses, AStoreKilledWhileMadeIsWholeOrNotThere) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const auto timed = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(start({"make", path})), 0);
  const auto one_make = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - timed);
  std::mt19937 random(20270104);
  int whole = 0;
  int absent = 0;
  for (int kill_at = 0; kill_at < 60; ++kill_at) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove(entry.path());
    }
    const Child child = start({"make", path});
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(
            0, 2 * one_make.count())(random)));
    kill(child.pid, SIGKILL);
    wait_for(child);
    if (!std::filesystem::exists(path)) {
      ++absent;
      continue;
    }
    SCOPED_TRACE("kill " + std::to_string(kill_at));
    auto opened = Store::open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(opened->read_state().has_value());
    ++whole;
  }
  std::printf("%d whole, %d not there\n", whole, absent);
}

// Twenty runs at once over the same base, each with a recipient of its own:
// each removes the one before it, all in one serial order.
TEST(RecipientStoreProcesses, TwentyWritersAtOnceFollowOneSerialOrder) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  constexpr std::size_t BASE = 500;
  constexpr int WRITERS = 20;
  {
    Store store = testing::create_store(path);
    testing::whole_run(store, testing::generation(0, BASE), {.source = "base"});
  }
  std::vector<Child> children;
  for (int i = 0; i < WRITERS; ++i) {
    children.push_back(
        start({"writer", path, std::to_string(BASE), std::to_string(i)}));
  }
  for (const Child& child : children) EXPECT_EQ(wait_for(child), 0);

  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value());
  auto runs = store->runs(1);
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), static_cast<std::size_t>(WRITERS));
  auto changes = store->changes_since(1);
  ASSERT_TRUE(changes.has_value());
  int added = 0;
  int removed = 0;
  std::string previous_writer;
  for (const RunRecord& run : *runs) {
    SCOPED_TRACE("run " + std::to_string(run.id));
    EXPECT_EQ(run.base_run, run.id - 1);
    std::string own;
    std::string gone;
    for (const Change& c : *changes) {
      if (c.run != run.id) continue;
      if (c.kind == ChangeKind::New) own = c.key, ++added;
      if (c.kind == ChangeKind::Removed) gone = c.key, ++removed;
      EXPECT_NE(c.kind, ChangeKind::Changed);
    }
    EXPECT_EQ(own, run.source);  // each writer's source names its key
    EXPECT_EQ(gone, previous_writer);
    previous_writer = own;
  }
  EXPECT_EQ(added, WRITERS);
  EXPECT_EQ(removed, WRITERS - 1);
  std::vector<Recipient> expected = testing::generation(0, BASE);
  const auto state = store->read_state();
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->recipients.size(), BASE + 1);
  EXPECT_TRUE(
      std::equal(expected.begin(), expected.end(), state->recipients.begin()));
  EXPECT_EQ(state->recipients.back().recipient_key, previous_writer);
}

// What the helper wrote to `errors`, less the lines a coverage build's
// runtime adds when it cannot write its counters (past the file-size limit,
// or as the unprivileged user).
std::string helper_said(const std::string& errors) {
  std::istringstream lines(testing::read_bytes(errors));
  std::string said;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("profiling:") ||
        line.starts_with("libgcov profiling error:")) {
      continue;
    }
    said += line + '\n';
  }
  return said;
}

TEST(RecipientStoreProcesses, FileSizeLimitFailsCleanlyAndKeepsTheStore) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  constexpr std::size_t COUNT = 5000;
  {
    Store store = testing::create_store(path);
    testing::whole_run(store, testing::generation(1, COUNT));
  }
  const std::string errors = dir.file("errors.txt");
  EXPECT_EQ(
      wait_for(start({"fill", path, std::to_string(COUNT), "65536"}, errors)),
      2);
  const std::string said = helper_said(errors);
  EXPECT_EQ(said.rfind("Full: " + path +
                           ": the disk is full or a file-size "
                           "limit was reached",
                       0),
            0U)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  expect_generation_state(path, COUNT);
  EXPECT_EQ(Store::open(path)->read_state()->last_run, 1);
}

// The delivery journal says so too, however SQLite reports the failed write.
TEST(RecipientStoreProcesses, FileSizeLimitFailsTheJournalAsFull) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  ASSERT_TRUE(DeliveryJournal::open(path, std::chrono::seconds(5)));
  const std::string errors = dir.file("errors.txt");
  EXPECT_EQ(wait_for(start({"journal", path, "2000", "65536"}, errors)), 2);
  const std::string said = helper_said(errors);
  EXPECT_EQ(said.rfind("Full: " + path +
                           ": the disk is full; the delivery was not recorded",
                       0),
            0U)
      << said;
  auto journal = DeliveryJournal::open(path, std::chrono::seconds(5));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->pending_count(), 0);  // all or none
}

TEST(RecipientStoreProcesses, ReadOnlyFileIsRefusedByName) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  {
    Store store = testing::create_store(path);
    testing::whole_run(store, testing::generation(1, 10));
  }
  const std::string before = testing::read_bytes(path);
  // The helper drops root, for whom no file is read-only.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const std::string errors = dir.file("errors.txt");
  const int status = wait_for(start({"readonly", path}, errors));
  if (status == 3) {
    GTEST_SKIP() << "the unprivileged user cannot reach " << path;
  }
  EXPECT_EQ(status, 2);
  EXPECT_EQ(helper_said(errors),
            "ReadOnly: " + path +
                ": the store cannot be written (a read-only file)\n");
  EXPECT_EQ(testing::read_bytes(path), before);
}

}  // namespace
}  // namespace service::sync::recipient_store
