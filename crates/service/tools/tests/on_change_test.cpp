// --on-change's command runner: what the command gets (the document, an
// environment without the token, no descriptors of the server's), how each
// way of ending is told, and the queue that runs one command at a time.
#include "serve/on_change.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace service::tools {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened reads as an empty string, so a command that wrote nothing shows up
// as a failed comparison in the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test an empty folder, named after the process id so that test processes running at
// once do not share it. Commands write their results there, and the test reads them back once they
// have ended.
class OnChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("on_change_test_" + std::to_string(::getpid()));
    // Files left by an earlier process with the same id would otherwise mix with this run's, above
    // all where a command appends.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string in_folder(std::string_view name) const {
    return (folder_ / name).string();
  }
  fs::path folder_;
};

TEST_F(OnChangeTest, HowEachCommandEnds) {
  // The command that gets these 4 MiB exits without reading, so the runner is left with input it
  // cannot deliver and must still report exit status 0.
  const std::string big(4 << 20, 'x');  // more than a pipe holds
  const struct {
    std::string_view name;
    std::string command;
    std::string input;
    milliseconds timeout;
    std::string_view told;
  } cases[] = {
      {"reads its input", "cat > " + in_folder("doc.json"), "{\"runs\":1}",
       milliseconds(5000), "exit status 0"},
      {"fails", "exit 3", "{}", milliseconds(5000), "exit status 3"},
      {"reads none of a large input", "exit 0", big, milliseconds(5000),
       "exit status 0"},
      {"killed by a signal", "kill -9 $$", "{}", milliseconds(5000),
       "killed by signal 9"},
      {"hangs", "sleep 30", "{}", milliseconds(200), "killed after 200 ms"},
      {"hangs ignoring SIGTERM", "trap '' TERM; sleep 30", "{}",
       milliseconds(200), "killed after 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const CommandOutcome outcome =
        run_command(c.command, c.input, environment_without({}), c.timeout);
    EXPECT_EQ(describe(outcome, c.timeout), c.told);
    // Both sleeps last 30 s and their limit is 200 ms, so ending within 4 s shows that a hanging
    // command was cut off and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(4));
  }
  // The first case's command copied its input to this file, and the later cases do not touch it.
  EXPECT_EQ(read_file(folder_ / "doc.json"), "{\"runs\":1}");
}

TEST_F(OnChangeTest, NeitherTheTokenNorTheServersDescriptorsReachIt) {
  ::setenv("GH_TOKEN", "ghp_neverPassed", 1);
  ::setenv("GITHUB_TOKEN", "ghp_neverPassed", 1);
  ::setenv("ON_CHANGE_KEPT", "yes", 1);
  // A descriptor the server left inheritable, as a listening socket may be.
  const int open_fd = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the command's own standard streams, so the check for an open descriptor
  // would say nothing about them.
  ASSERT_GE(open_fd, 3);
  const CommandOutcome outcome =
      run_command("env > " + in_folder("env.txt") + "; test ! -e /proc/$$/fd/" +
                      std::to_string(open_fd),
                  "", environment_without({"GH_TOKEN", "GITHUB_TOKEN"}),
                  milliseconds(5000));
  ::close(open_fd);
  ::unsetenv("GH_TOKEN");
  ::unsetenv("GITHUB_TOKEN");
  ::unsetenv("ON_CHANGE_KEPT");
  // The shell's last step tests that the number is missing from its own descriptor directory, so
  // status 0 means the descriptor did not reach it.
  EXPECT_EQ(outcome.exit_code, 0) << describe(outcome, milliseconds(5000));
  const std::string environment = read_file(folder_ / "env.txt");
  EXPECT_EQ(environment.find("ghp_neverPassed"), std::string::npos);
  // Finding the kept variable proves that env wrote the file; in an empty file the search for the
  // token would pass by itself.
  EXPECT_NE(environment.find("ON_CHANGE_KEPT=yes"), std::string::npos);
}

// Runs wait for nothing, documents come in order, and a failing command
// does not stop the next.
TEST_F(OnChangeTest, OneAtATimeInOrder) {
  // Each run appends its document and a newline, then exits 1 if the file contains "fail". The
  // first run therefore succeeds, while the second and the third fail, since the word is still in
  // the file.
  OnChange on_change("cat >> " + in_folder("all.txt") + "; echo >> " +
                         in_folder("all.txt") + "; grep -q fail " +
                         in_folder("all.txt") + " && exit 1; exit 0",
                     {});
  const auto start = std::chrono::steady_clock::now();
  on_change.submit(1, "first");
  on_change.submit(2, "fail");
  on_change.submit(3, "third");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
  // Waits up to about 5 s, 500 times 10 ms. Failed runs must count as finished too, or the number
  // would stop at 1.
  for (int i = 0; i < 500 && on_change.finished() < 3; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(on_change.finished(), 3u);
  on_change.stop();
  EXPECT_EQ(read_file(folder_ / "all.txt"), "first\nfail\nthird\n");
}

// A stop does not wait out a command that hangs, SIGTERM ignored: it is
// killed once the stop's grace is over, far within its own bound.
TEST_F(OnChangeTest, AStopKillsAHangingCommandAfterItsGrace) {
  OnChange on_change(
      "trap '' TERM; touch " + in_folder("started") + "; sleep 120", {}, {},
      std::chrono::minutes(10));
  on_change.submit(1, "first");
  on_change.submit(2, "queued");
  for (int i = 0; i < 500 && !fs::exists(folder_ / "started"); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(folder_ / "started"));
  const auto asked = std::chrono::steady_clock::now();
  on_change.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked,
            STOP_GRACE + std::chrono::seconds(3));
  EXPECT_EQ(on_change.finished(), 1u);  // the queued one dropped
}

}  // namespace
}  // namespace service::tools
