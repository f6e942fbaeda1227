// recipient-ingest over the recipients' store, end to end: the built tool
// run as a person runs it, its store beside it in a folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_github.hpp"
#include "support/first_export.hpp"
#include "support/fresh_folder.hpp"
#include "support/sqlite_header.hpp"
#include "sync/recipient_store.hpp"

namespace service::tools {
namespace {

namespace fs = std::filesystem;
namespace store = sync::recipient_store;

// The same token goes to the fake board and, through GH_TOKEN, to the tool that reads it, so the
// two must agree.
constexpr std::string_view TOKEN = "gho_storeTESTtoken";

// Three recipients. AFTER removes one of them (oldname), changes one (ada) and adds two (Linus,
// newname); the counts in the tests below follow from that. Tests also append rows straight to
// BEFORE, so it must end in a newline and keep its four columns.
const std::string BEFORE(test::FIRST_EXPORT);
const std::string AFTER(test::SECOND_EXPORT);

// Gives each test a folder of its own and runs the tool in it as a child process. The child's
// working directory is that folder, so tests pass bare names such as s.db and find the same names
// in the messages. start and finish are apart so that runs can overlap; run joins them for the
// plain case.
class StoreTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_folder("recipient_ingest_store_");
    // Mode 0755: another user can enter and read the folder but not write in it. The read-only
    // cases, run as nobody, need exactly that.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    write("before.tsv", BEFORE);
    write("after.tsv", AFTER);
  }
  // Needs every subfolder to be writable again, or a user other than root cannot empty it; the
  // test that locks a folder therefore unlocks it before it ends.
  void TearDown() override { fs::remove_all(dir_); }

  struct Result {
    // Stays -1 unless the tool exits by itself: a failed fork, a failed wait and a death by signal
    // all read as -1. A child that could not be set up or could not exec gives 127, so neither is
    // taken for the tool's own 0 or 2.
    int status{-1};
    std::string out;
    std::string err;
  };

  // Starts the tool in the test's folder, its output going to files named
  // after `tag`; `child` runs in the child just before the tool starts (a
  // limit, another user).
  pid_t start(const std::vector<std::string>& arguments,
              const std::function<void()>& child = {},
              const std::string& tag = "std",
              std::vector<std::string> environment = {}) {
    // The first entry is both the path that execve runs and the tool's argv[0]. The pointers taken
    // below go into these strings, so the vector must not grow once they are taken.
    std::vector<std::string> argv_text = {TOOL_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Made before the fork: the child of a process with threads (a fake
    // GitHub's) may only exec.
    std::vector<char*> envp;
    // The test's own entries go ahead of the inherited ones, so a lookup that stops at the first
    // match finds the test's value. They also skip the filter below, which is how a test can still
    // pass a GH_TOKEN of its own.
    for (std::string& e : environment) envp.push_back(e.data());
    // No proxy or token of the person running the tests comes in.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // An entry without '=' gives npos, and the whole entry is then the name.
      const std::string_view name = entry.substr(0, entry.find('='));
      // The suffix match takes in the whole family at once: http_proxy, HTTPS_PROXY and no_proxy
      // are all dropped.
      if (!name.ends_with("_proxy") && !name.ends_with("_PROXY") &&
          name != "GH_TOKEN" && name != "GITHUB_TOKEN") {
        envp.push_back(*e);
      }
    }
    envp.push_back(nullptr);
    const std::string out_path = path(tag + "out");
    const std::string err_path = path(tag + "err");
    // The child opens these files without O_TRUNC, so a shorter output would keep the tail of a
    // longer earlier one. Removing them also means that a run that never started reads as empty
    // output, not as that of the run before.
    fs::remove(out_path);
    fs::remove(err_path);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Opened before `child` runs: once the child has become nobody, it could no longer create
      // files in this folder.
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT, 0666);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT, 0666);
      // Any failure here leaves by _exit, not exit, so the child runs none of the test process's
      // exit handlers and flushes none of its buffered output a second time.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(dir_.c_str()) != 0) {
        ::_exit(127);
      }
      // The last step before the exec, so a limit or a change of user applies to the tool and not
      // to the setup above. An empty function is skipped, as calling one would throw.
      if (child) child();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // May be -1 when the fork failed; finish takes that and reports status -1.
    return pid;
  }
  // Takes the tag that start was given, since the tag names the output files. It reads them after
  // the wait, when the tool has written all it will. Runs that overlap need different tags, or one
  // would remove or read the other's files.
  Result finish(pid_t pid, const std::string& tag = "std") {
    Result result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    result.out = read(path(tag + "out"));
    result.err = read(path(tag + "err"));
    return result;
  }
  Result run(const std::vector<std::string>& arguments,
             const std::function<void()>& child = {}) {
    // Uses the default tag, so it may be called while a run under another tag is still going, but
    // not beside a second run under the default one.
    return finish(start(arguments, child));
  }

  // Gives the file's bytes unchanged, and an empty string for a file that cannot be opened. One
  // test uses that for a -wal file that may or may not be there.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(std::string_view name, std::string_view text) const {
    // Replaces what the file held, which is how tests put a store back to known bytes. The folder
    // part of a name such as locked/s.db must exist already.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string path(std::string_view name) const {
    return (dir_ / name).string();
  }
  // What the store holds, as the tool shows it: its recipients and history.
  std::string held(std::string_view name) {
    // Both exit statuses go into the text along with the two outputs, so a store that can no
    // longer be read differs from one that can. With the history included, a run that was
    // committed shows even if it left the recipients the same.
    const Result exported = run({"store", "export", "--store", path(name)});
    const Result history =
        run({"history", "--store", path(name), "--report", "json"});
    return std::to_string(exported.status) + exported.out +
           std::to_string(history.status) + history.out;
  }

  // Whether the read-only case can run: as root only another user meets a
  // read-only file, and that user must reach the tool and this folder.
  bool nobody_can_run() {
    // Any other user is stopped by the file's mode already, so the test can run as it is.
    if (::geteuid() != 0) return true;
    // Tried in a child, because a process that has given up root this way cannot take it back.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: after setuid the process no longer has the right to change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      ::_exit(::access(TOOL_PATH, X_OK) == 0 &&
                      ::access(dir_.c_str(), R_OK | X_OK) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal all count as no, and the cases
    // are then left out instead of failing.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  fs::path dir_;
};

// Takes the same two inputs through a snapshot and through a store and asks for byte-equal
// documents, then checks what the store adds to that: export, history and the versions of one key.
TEST_F(StoreTool, GivesTheDocumentOfTheSnapshotRunAndKeepsTheHistory) {
  ASSERT_EQ(run({"--write-snapshot", "snap.json", "before.tsv"}).status, 0);
  const Result over_snapshot = run({"--previous", "snap.json", "after.tsv"});
  ASSERT_EQ(over_snapshot.status, 0) << over_snapshot.err;

  ASSERT_EQ(run({"--store", "s.db", "--init-store", "before.tsv"}).status, 0);
  const Result over_store = run({"--store", "s.db", "after.tsv"});
  ASSERT_EQ(over_store.status, 0) << over_store.err;
  // Compared as text, so the document may hold nothing that depends on where the previous
  // recipients came from, nor a time that differs from run to run.
  EXPECT_EQ(over_store.out, over_snapshot.out);
  EXPECT_EQ(over_store.err, "");

  // A store started from the snapshot gives the same run again.
  ASSERT_EQ(run({"store", "import", "snap.json", "--store", "i.db"}).status, 0);
  EXPECT_EQ(run({"--store", "i.db", "after.tsv"}).out, over_snapshot.out);

  // The renamed login is named, and nothing else is made of it.
  const auto document = nlohmann::json::parse(over_store.out);
  // JSON arrays compare in order, so this also fixes Linus ahead of newname.
  EXPECT_EQ(document["changes"],
            nlohmann::json::parse(R"({"new_recipients": ["Linus", "newname"],
                "changed_recipients": ["ada"],
                "removed_recipients": ["oldname"]})"));
  bool renamed = false;
  for (const auto& notice : document["notices"]) {
    // The kind is tested first, so the key and value are looked up just for notices of that kind;
    // others need not have them.
    renamed |= notice["kind"] == "renamed_login" &&
               notice["key"] == "newname" && notice["value"] == "oldname";
  }
  EXPECT_TRUE(renamed) << document["notices"].dump();

  // The export is a snapshot that reads back as the recipients.
  const Result exported = run({"store", "export", "--store", "s.db"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(nlohmann::json::parse(exported.out)["recipients"],
            document["recipients"]);

  // Newest first: the second run's changes, then the first's.
  const Result history = run({"history", "--store", "s.db"});
  ASSERT_EQ(history.status, 0) << history.err;
  const auto changes = nlohmann::json::parse(history.out)["changes"];
  // Three new recipients from run 1, then two new, one changed field and one removed from run 2: 3
  // + 4 = 7.
  ASSERT_EQ(changes.size(), 7u) << history.out;
  EXPECT_EQ(changes[0]["run"], 2);
  EXPECT_EQ(changes[0]["source"], "after.tsv");
  EXPECT_EQ(changes.back()["run"], 1);
  bool renamed_field = false;
  for (const auto& change : changes) {
    // A changed recipient is recorded by field, with the old and the new value. The kind is tested
    // before the field for the same reason as with the notices above.
    renamed_field |= change["key"] == "ada" && change["kind"] == "changed" &&
                     change["field"] == "discord_username" &&
                     change["old"] == "ada" && change["new"] == "ada_l";
  }
  EXPECT_TRUE(renamed_field) << history.out;

  // Neighbouring versions share the run at which they meet: oldname was present from run 1 until
  // run 2 ended that version, and has been removed since run 2. The newest comes first, and its
  // open end is shown as a dash.
  const Result versions =
      run({"history", "--store", "s.db", "oldname", "--report", "text"});
  ASSERT_EQ(versions.status, 0) << versions.err;
  // Each version with the times its runs ended.
  const std::string time =
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z";
  EXPECT_TRUE(std::regex_search(
      versions.out,
      std::regex("^runs 2-  removed  " + time + " -\nruns 1-2  present  " +
                 time + " - " + time + "\n")))
      << versions.out;
  // A date after all the changes is a valid question with an empty answer, not an error.
  const Result later =
      run({"history", "--store", "s.db", "--since", "2999-01-01"});
  EXPECT_EQ(nlohmann::json::parse(later.out)["changes"].size(), 0u);
}

TEST_F(StoreTool, RefusesWhatCannotGoWithAStore) {
  ASSERT_EQ(run({"--store", "s.db", "--init-store", "before.tsv"}).status, 0);
  // Taken once before the cases and compared once after them: had any refused command altered the
  // recipients or added a run, the last line would show it.
  const std::string before = held("s.db");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    // An empty message is found in any text, so for such a case the exit status alone is checked.
    std::string message;
  } cases[] = {
      {"with --previous",
       {"--store", "s.db", "--previous", "snap.json", "after.tsv"},
       "excludes"},
      {"with --write-snapshot",
       {"--store", "s.db", "--write-snapshot", "snap.json", "after.tsv"},
       "excludes"},
      {"with --previous-missing-ok",
       {"--store", "s.db", "--previous-missing-ok", "after.tsv"},
       "excludes"},
      {"--init-store alone", {"--init-store", "after.tsv"}, "requires"},
      {"a store as its own rows",
       {"--store", "s.db", "s.db", "--format", "tsv"},
       "same file"},
      {"a bad --since",
       {"history", "--store", "s.db", "--since", "Tuesday"},
       "--since takes"},
      {"more removals than allowed",
       {"--store", "s.db", "--max-removed", "0", "after.tsv"},
       "would remove 1 of 3"},
      {"a report that cannot be written",
       {"--store", "s.db", "--output", "no/such/folder/out.json", "after.tsv"},
       "no/such/folder"},
      {"import into a store with runs",
       {"store", "import", "before.tsv", "--store", "s.db"},
       ""},
      {"an import's empty --wait-lock",
       {"store", "import", "before.tsv", "--store", "s.db", "--wait-lock", ""},
       "--wait-lock takes seconds"},
  };
  // The cases run one after another on the same store, which works because each must leave it
  // unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = run(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  EXPECT_EQ(held("s.db"), before);
}

// Each way a store can fail a run: exit 2, one line naming the store, and
// the store as it was.
TEST_F(StoreTool, AFailingStoreEndsTheRunAndStaysAsItWas) {
  ASSERT_EQ(run({"--store", "good.db", "--init-store", "before.tsv"}).status,
            0);
  // The copies are made from the main file alone, so they stand on the first run's commit being in
  // that file and not just in a log beside it.
  const std::string good = read(path("good.db"));
  // The 2000 added rows come to over 90,000 bytes of text, far past the 49,152 bytes that the
  // file-size case allows.
  std::string many = BEFORE;
  for (int i = 0; i < 2000; ++i) {
    many += "Person\thttps://github.com/person" + std::to_string(i) + "\tname" +
            std::to_string(i) + "\t" + std::to_string(5000 + i) + "\n";
  }
  write("many.tsv", many);
  // Each case gets a copy of its own, so what one does to its store cannot reach good.db or the
  // next case. It returns the name so that `prepare` can hand it on.
  const auto fresh_copy = [&](const std::string& name) {
    write(name, good);
    return name;
  };
  // Root writes any file: run as nobody, who may only read it.
  const auto as_nobody = [] {
    // Does nothing for a user other than root. nobody_can_run has tried the same change of user
    // beforehand, so the result is dropped here.
    if (::geteuid() == 0 && ::setgid(65534) == 0) (void)::setuid(65534);
  };
  const struct {
    const char* name;
    // Called when the case's turn comes, not when the table is built, so a case that is left out
    // prepares nothing.
    std::function<std::string()> prepare;  // gives the store's file name
    std::function<void()> child;
    std::string message;
  } cases[] = {
      {"missing without --init-store",
       [] { return std::string("none.db"); },
       {},
       "no such store"},
      {"no store at all",
       [&] {
         write("text.db",
               "Title\tStatus\nthis is no database, but long "
               "enough to be taken for one's header\n");
         return std::string("text.db");
       },
       {},
       "not an SQLite database"},
      {"damaged",
       [&] {
         std::string damaged = good;
         // The first 4096 bytes stay whole, so the file still starts as an SQLite database and the
         // run has to find the damage further in. The last 4096 or so stay too. The sum is on the
         // left because size - 4096 would wrap round for a smaller file.
         for (std::size_t i = 4096; i + 4096 < damaged.size(); ++i) {
           damaged[i] = static_cast<char>(0xA5);
         }
         write("damaged.db", damaged);
         return std::string("damaged.db");
       },
       {},
       "damaged"},
      {"at the file-size limit", [&] { return fresh_copy("full.db"); },
       [] {
         // Room for the store's own files, not for a run of many changes.
         const rlimit limit{.rlim_cur = 48 * 1024, .rlim_max = RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "full.db: the disk is full or a file-size limit was reached"},
      {"read-only",
       [&] {
         const std::string name = fresh_copy("readonly.db");
         ::chmod(path(name).c_str(), 0444);
         // Open to all, because nobody must be able to create files in it while the test's own
         // folder does not allow that.
         fs::create_directory(dir_ / "counters");
         fs::permissions(dir_ / "counters", fs::perms::all);
         return name;
       },
       as_nobody, "readonly.db: "},
      // SQLite keeps the log files beside the store: a file that may be
      // written in a folder that may not is no read-only file.
      {"read-only folder",
       [&] {
         fs::create_directory(dir_ / "locked");
         // The copy is written while the folder still allows it; the mode 0555 set below would
         // stop a user other than root from creating the file.
         const std::string name = fresh_copy("locked/s.db");
         ::chmod(path(name).c_str(), 0666);
         ::chmod((dir_ / "locked").c_str(), 0555);
         return name;
       },
       as_nobody,
       "locked/s.db: the store cannot be written: its folder locked cannot be "
       "written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name decides who runs it: a new case meant for nobody must start with
    // "read-only", and no other may.
    const bool nobody = std::string_view(c.name).starts_with("read-only");
    if (nobody && !nobody_can_run()) {
      std::printf("read-only case left out: nobody cannot run the tool\n");
      continue;
    }
    const std::string name = c.prepare();
    // For a store that was missing, the check after the run is that it is still missing: a refused
    // run must not create it.
    const bool existed = fs::exists(path(name));
    const std::string before = existed ? read(path(name)) : "";
    // A coverage build's counters are root's: nobody's go to a folder of
    // this test's, so that gcov has nothing to say on stderr.
    std::vector<std::string> environment;
    if (nobody) {
      environment.push_back("GCOV_PREFIX=" + (dir_ / "counters").string());
    }
    // Goes through start because run takes no environment. The report goes to /dev/null, so the
    // store is what is left to fail.
    const Result result =
        finish(start({"--store", name, "many.tsv", "--output", "/dev/null"},
                     c.child, "std", environment));
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find(name + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // One newline in all of stderr: the failure is told once, with no second message from a later
    // step.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << result.err;
    EXPECT_EQ(fs::exists(path(name)), existed);
    if (existed) {
      // Looks at the main file's bytes alone. What a failed run may have left in the log files is
      // covered by reading full.db again at the end.
      EXPECT_EQ(read(path(name)), before);
    }
  }
  ::chmod((dir_ / "locked").c_str(), 0755);
  // What the limited run began, the store undoes: it holds the first run.
  ::chmod(path("full.db").c_str(), 0644);
  // Opens the copy as the tool would, so anything the limited run left beside it is taken into
  // account; recipients and history must both be those of the first run.
  EXPECT_EQ(held("full.db"), held("good.db"));
}

// A first run that fails, before or after it made its store, leaves none:
// the next run without --init-store is refused rather than finding a store
// in which everyone is new.
TEST_F(StoreTool, FailedFirstRunLeavesNoStore) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {"rows that cannot be read",
       {"--store", "new.db", "--init-store", "missing.tsv"},
       "missing.tsv"},
      {"a report that cannot be written, after the store was made",
       {"--store", "new.db", "--init-store", "--output",
        "no/such/folder/out.json", "before.tsv"},
       "no/such/folder"},
      {"a folder that is not there",
       {"--store", "no/such/new.db", "--init-store", "before.tsv"},
       "no/such/new.db: cannot make the store: no/such"},
  };
  // The first two cases use the same name, so the second also relies on the first having left
  // nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = run(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << result.err;
    // A -wal or -shm file left without its store counts as a leftover too.
    for (const char* file : {"new.db", "new.db-wal", "new.db-shm"}) {
      EXPECT_FALSE(fs::exists(path(file))) << file;
    }
  }
  // The refusal shows that the failed runs left nothing that passes for a store.
  const Result refused = run({"--store", "new.db", "before.tsv"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("new.db: no such store"), std::string::npos)
      << refused.err;
  // The same name works once the input is good, and all three recipients of BEFORE are new, so
  // nothing was recorded by the failed tries.
  const Result first = run({"--store", "new.db", "--init-store", "before.tsv"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(
      nlohmann::json::parse(first.out)["changes"]["new_recipients"].size(), 3u);
  // With the store made, --init-store is no longer needed.
  EXPECT_EQ(run({"--store", "new.db", "before.tsv"}).status, 0);
}

TEST_F(StoreTool, WaitsForAnotherWriterOnlyAsLongAsAsked) {
  ASSERT_EQ(run({"--store", "s.db", "--init-store", "before.tsv"}).status, 0);
  const std::string before = held("s.db");
  {
    // This test process is the other writer. It holds the write session open over the whole block
    // and never commits; leaving the block ends the session, so the run after it finds the store
    // free.
    auto other = store::Store::open(path("s.db"));
    ASSERT_TRUE(other.has_value());
    auto state = other->read_state();
    ASSERT_TRUE(state.has_value());
    // No wait is asked for, since nobody else is writing yet; a failure here would mean that the
    // run before had not let go of the store.
    auto writing = other->begin_write(*state, std::chrono::milliseconds(0));
    ASSERT_TRUE(writing.has_value());
    const auto start = std::chrono::steady_clock::now();
    const Result result =
        run({"--store", "s.db", "--wait-lock", "0.3", "after.tsv"});
    // Only the lower bound is checked: 0.3 seconds must have passed. An upper bound would fail on
    // a slow machine for no fault of the tool.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(300));
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("s.db: the store is being written"),
              std::string::npos)
        << result.err;
    // A run that could not commit must not print a document, or a reader would take its changes
    // for recorded ones.
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(held("s.db"), before);
  EXPECT_EQ(run({"--store", "s.db", "after.tsv"}).status, 0);
}

TEST_F(StoreTool, ComparesAgainWhenAnotherRunCommittedMeanwhile) {
  ASSERT_EQ(run({"--store", "s.db", "--init-store", "before.tsv"}).status, 0);
  // A FIFO as the rows file lets the test decide when the slow run gets its input: opening it for
  // reading blocks until someone opens the writing end, and reading goes on until that end is
  // closed.
  ASSERT_EQ(::mkfifo(path("rows.tsv").c_str(), 0600), 0);
  // The slow run has read the store once it opens its rows: then the other
  // run commits AFTER, and the slow one's rows come last.
  const pid_t slow =
      start({"--store", "s.db", "--wait-lock", "10", "rows.tsv"}, {}, "slow");
  // Opening the FIFO's writing end succeeds once the tool reads it; a tool
  // that never gets there fails the test within seconds, not hangs it.
  int rows = -1;
  // At most 1000 tries 10 ms apart, about ten seconds.
  for (int tries = 0; rows < 0 && tries < 1000; ++tries) {
    // Without O_NONBLOCK this open would itself wait for a reader. With it, the open fails at once
    // until the tool has the FIFO open.
    rows = ::open(path("rows.tsv").c_str(), O_WRONLY | O_NONBLOCK);
    if (rows < 0) ::usleep(10'000);
  }
  ASSERT_GE(rows, 0) << "the run never read its rows";
  // Commits as run 2 while the slow run waits for its rows, so what the slow run read of the store
  // is now out of date.
  const Result other = run({"--store", "s.db", "after.tsv"});
  EXPECT_EQ(other.status, 0) << other.err;
  ::fcntl(rows, F_SETFL, 0);
  // Written after the descriptor is set back to blocking, so the whole text goes out in one call.
  // The close that follows is the end of input for the tool.
  EXPECT_EQ(::write(rows, BEFORE.data(), BEFORE.size()),
            static_cast<ssize_t>(BEFORE.size()));
  ::close(rows);
  const Result moved = finish(slow, "slow");
  ASSERT_EQ(moved.status, 0) << moved.err;
  // Its changes are those against the other run, as a snapshot run gives.
  ASSERT_EQ(run({"--write-snapshot", "snap.json", "after.tsv"}).status, 0);
  // The rows are BEFORE again, the same as run 1. Had the slow run kept its first comparison it
  // would report no changes; compared with run 2 it must report the way back from AFTER to BEFORE.
  EXPECT_EQ(moved.out, run({"--previous", "snap.json", "before.tsv"}).out);
  const Result history = run({"history", "--store", "s.db"});
  const auto changes = nlohmann::json::parse(history.out)["changes"];
  ASSERT_FALSE(changes.empty());
  // Run 1 made the store and run 2 was the one that overtook, so the slow run is numbered by its
  // commit, not by its start.
  EXPECT_EQ(changes[0]["run"], 3);
  EXPECT_EQ(changes[0]["source"], "rows.tsv");
}

// Twenty runs at once, each of the base and one recipient of its own: each
// commits in turn against the one before, so none is lost or applied twice.
TEST_F(StoreTool, RunsAtOnceCommitInOneSerialOrder) {
  ASSERT_EQ(run({"--store", "s.db", "--init-store", "before.tsv"}).status, 0);
  constexpr int RUNS = 20;
  std::vector<pid_t> runs;
  for (int i = 0; i < RUNS; ++i) {
    const std::string rows = "rows" + std::to_string(i) + ".tsv";
    write(rows, BEFORE + "Own\thttps://github.com/own" + std::to_string(i) +
                    "\t\t\n");
  }
  // All are started before the first is waited for, each with its own tag. The wait of 60 seconds
  // has to cover the other nineteen writing first.
  for (int i = 0; i < RUNS; ++i) {
    runs.push_back(start({"--store", "s.db", "--wait-lock", "60",
                          "rows" + std::to_string(i) + ".tsv"},
                         {}, "run" + std::to_string(i)));
  }
  // Waits in the order of starting, which need not be the order of committing; the history below
  // tells the latter.
  for (int i = 0; i < RUNS; ++i) {
    const Result result =
        finish(runs[static_cast<std::size_t>(i)], "run" + std::to_string(i));
    EXPECT_EQ(result.status, 0) << result.err;
  }
  const Result history = run({"history", "--store", "s.db"});
  const auto changes = nlohmann::json::parse(history.out)["changes"];
  // Oldest first: run 2 on, each run's own key is new, and the key of the
  // run before it is removed.
  std::map<int, std::string> added;
  // Keyed by run number, so going through it gives the order of commits whatever order the history
  // lists them in.
  std::map<int, std::string> removed;
  for (const auto& change : changes) {
    const int at = change["run"].get<int>();
    // Run 1 made the store from the base rows and has no recipient of its own.
    if (at < 2) continue;
    // Whatever is not "new" goes in with the removals, so a change of some other kind would upset
    // the counts below instead of passing unseen.
    auto& into = change["kind"] == "new" ? added : removed;
    // A second change of the same kind in one run fails here: each run adds one key and removes at
    // most one.
    EXPECT_TRUE(into.emplace(at, change["key"].get<std::string>()).second)
        << history.out;
  }
  ASSERT_EQ(added.size(), static_cast<std::size_t>(RUNS));
  // One fewer than the additions, because run 2 follows the bare base and has nobody to remove.
  ASSERT_EQ(removed.size(), static_cast<std::size_t>(RUNS - 1));
  for (const auto& [at, key] : removed) {
    // What run 5 removes, say, must be what run 4 added. A run compared with an older state would
    // break this chain.
    EXPECT_EQ(key, added.at(at - 1)) << "run " << at;
  }
  const auto held_now = nlohmann::json::parse(
      run({"store", "export", "--store", "s.db"}).out)["recipients"];
  // The three of the base and the one that the last run to commit brought.
  ASSERT_EQ(held_now.size(), 4u);
  EXPECT_EQ(held_now[3]["recipient_key"], added.rbegin()->second);
}

// Reads a fake board into a new store, then opens the store in this process to see what the run
// recorded about its source and its requests.
TEST_F(StoreTool, KeepsWhatABoardsReadCost) {
  std::vector<test::FakeItem> items;
  for (const auto& [id, login] :
       {std::pair{"PVTI_a", "ada"}, std::pair{"PVTI_g", "grace"}}) {
    items.push_back(
        {.id = id,
         .values = {
             test::text_value("Title", login),
             test::text_value("github_profile_url",
                              std::string("https://github.com/") + login)}});
  }
  // The 1 is the page size, so two items take two pages.
  test::FakeGitHub server(test::board(items, 1, {"Title", "github_profile_url"},
                                      std::string(TOKEN)));
  const Result result =
      finish(start({"--github", "octo-org/5", "--github-endpoint",
                    server.endpoint(), "--store", "s.db", "--init-store"},
                   {}, "std", {"GH_TOKEN=" + std::string(TOKEN)}));
  // Must hold before the store is opened, since a failed first run leaves none.
  ASSERT_EQ(result.status, 0) << result.err;
  auto opened = store::Store::open(path("s.db"));
  ASSERT_TRUE(opened.has_value());
  const auto runs = opened->runs();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 1u);
  const store::RunRecord& run = runs->front();
  EXPECT_EQ(run.source, "octo-org/5");
  // Both logins are new to an empty store, so new recipients and recipients held are the same
  // number.
  EXPECT_EQ(run.new_count, 2);
  EXPECT_EQ(run.recipients, 2);
  // The fields, then a page of one item each.
  EXPECT_EQ(run.github_requests, 3);
  EXPECT_EQ(run.github_points, 3);
}

// `count` rows of people, each Discord name ending in `mark`.
std::string people(int count, std::string_view mark) {
  // The mark touches the Discord name and not the profile address, so two sets with different
  // marks hold the same people, each of them changed: person7 goes from name7 to name7b.
  std::string rows = "Title\tgithub_profile_url\tdiscord_username\n";
  for (int i = 0; i < count; ++i) {
    rows += "Person\thttps://github.com/person" + std::to_string(i) + "\tname" +
            std::to_string(i) + std::string(mark) + "\n";
  }
  return rows;
}

// The first page of the b-tree `name` in the SQLite file at `path`.
std::int64_t root_page(const std::string& path, const char* name) {
  // Gives 0 when any step fails or there is no such name; a real page number starts at 1. Both
  // handles start as null so that the cleanup at the end can run however far the steps got, and a
  // connection that failed to open must be closed as well.
  sqlite3* db = nullptr;
  std::int64_t page = 0;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT rootpage FROM sqlite_schema WHERE name = ?",
                         -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    page = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return page;
}

// Every command that reads or writes a store refuses one with damaged pages
// before it writes anything, and leaves its file as it was.
TEST_F(StoreTool, RefusesADamagedStoreInEveryCommandAndLeavesItAsItWas) {
  // The second set changes all 2000 people, so the versions table and its index hold enough to
  // spread over many pages.
  write("many.tsv", people(2000, ""));
  write("many2.tsv", people(2000, "b"));
  ASSERT_EQ(run({"--store", "good.db", "--init-store", "many.tsv", "--output",
                 "/dev/null"})
                .status,
            0);
  ASSERT_EQ(
      run({"--store", "good.db", "many2.tsv", "--output", "/dev/null"}).status,
      0);
  ASSERT_EQ(
      run({"store", "export", "--store", "good.db", "--output", "snap.json"})
          .status,
      0);
  const std::string good = read(path("good.db"));
  const std::size_t PAGE = test::sqlite_page_size(good);
  ASSERT_GT(PAGE, 0U);
  // Pages are overwritten below at 8 * PAGE and at the end of the file; with nine pages or more
  // both places lie within it.
  ASSERT_GT(good.size(), 8 * PAGE);
  // Pages count from 1, so page n starts at (n - 1) * PAGE: with pages of 4096 bytes, page 5
  // starts at 16384.
  const auto at_page = [&](const char* tree) {
    return static_cast<std::size_t>(root_page(path("good.db"), tree) - 1) *
           PAGE;
  };
  const std::size_t table = at_page("versions");
  const std::size_t index = at_page("versions_by_key");
  ASSERT_GT(table, 0u);
  ASSERT_GT(index, 0u);
  // Puts bytes over as many old ones, so the file keeps its size and the damage is in the content
  // alone. The offset and bytes are captured by value because the function outlives this call.
  const auto overwrite = [](std::size_t at, std::string bytes) {
    return [at, bytes](std::string& file) {
      file.replace(at, bytes.size(), bytes);
    };
  };
  // The offset of 12 used for the cell pointers is the length of an interior page's header, so
  // those cases rely on the two root pages having pages below them.
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
  } damages[] = {
      {"a table's cell pointers overwritten",
       overwrite(table + 12, std::string(64, '\xa5'))},
      {"a table page of another kind", overwrite(table, "\x0a")},
      {"an index page of another kind", overwrite(index, "\x0d")},
      {"an index's cell pointers overwritten",
       overwrite(index + 12, std::string(64, '\xa5'))},
      {"the last page zeroed",
       overwrite(good.size() - PAGE, std::string(PAGE, '\0'))},
      {"a middle page zeroed", overwrite(8 * PAGE, std::string(PAGE, '\0'))},
      {"cut to half", [](std::string& file) { file.resize(file.size() / 2); }},
      {"cut by one page",
       [PAGE](std::string& file) { file.resize(file.size() - PAGE); }},
  };
  // Reads as well as writes: a command that asks for person7 alone might never meet the damaged
  // page by itself, yet must refuse the store all the same.
  const std::vector<std::vector<std::string>> commands = {
      {"--store", "d.db", "many.tsv", "--output", "out.json"},
      {"history", "--store", "d.db", "--output", "out.json"},
      {"history", "--store", "d.db", "person7", "--output", "out.json"},
      {"store", "export", "--store", "d.db", "--output", "out.json"},
      {"store", "import", "snap.json", "--store", "d.db"},
      {"store", "backup", "--store", "d.db", "out.json"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    std::string damaged = good;
    d.damage(damaged);
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0] + " " + command[1]);
      // Written afresh for each command, so none is judged by what the one before it did to the
      // file.
      write("d.db", damaged);
      fs::remove(path("out.json"));
      const Result result = run(command);
      EXPECT_EQ(result.status, 2) << result.err;
      EXPECT_NE(result.err.find("d.db: "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("damaged"), std::string::npos) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
          << result.err;
      // Compared inside EXPECT_TRUE, so a failure does not print two whole database files.
      EXPECT_TRUE(read(path("d.db")) == damaged);
      // A refused command must not leave a report or a backup that looks finished.
      EXPECT_FALSE(fs::exists(path("out.json")));
    }
  }
}

// A backup taken while runs go on is a whole store as one of them left it.
TEST_F(StoreTool, ABackupDuringRunsIsTheStoreAsOneRunLeftIt) {
  constexpr int RUNS = 8;
  // The exports of a reference store after each set of rows: the states that a backup may show.
  std::set<std::string> after_each;
  for (int r = 0; r < RUNS; ++r) {
    write("rows" + std::to_string(r) + ".tsv",
          people(3000, "r" + std::to_string(r)));
    // From the second round on the store is there already, and --init-store must still be
    // accepted.
    ASSERT_EQ(
        run({"--store", "ref.db", "--init-store",
             "rows" + std::to_string(r) + ".tsv", "--output", "/dev/null"})
            .status,
        0);
    const Result exported = run({"store", "export", "--store", "ref.db"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    after_each.insert(exported.out);
  }
  // Starts at the first of the reference states; the writer thread then takes it through the other
  // seven.
  ASSERT_EQ(run({"--store", "s.db", "--init-store", "rows0.tsv", "--output",
                 "/dev/null"})
                .status,
            0);
  // Set by the writer thread and read by the backup loop.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int r = 1; r < RUNS; ++r) {
      const Result done =
          finish(start({"--store", "s.db", "rows" + std::to_string(r) + ".tsv",
                        "--output", "/dev/null", "--wait-lock", "30"},
                       {}, "w"),
                 "w");
      // EXPECT and not ASSERT: an ASSERT would return from this function before `writing` is
      // cleared, and the backup loop would never end.
      EXPECT_EQ(done.status, 0) << done.err;
    }
    writing = false;
  });
  int backups = 0;
  // Makes at least two backups even if the writer is done first. The count goes up as each name is
  // built, so the files are b0.db to the one numbered backups - 1.
  while (writing || backups < 2) {
    const std::string target = "b" + std::to_string(backups++) + ".db";
    // Tagged apart from the writer's runs, since both threads start tools at the same time and
    // would otherwise remove each other's output files.
    const Result made = finish(
        start({"store", "backup", "--store", "s.db", target}, {}, "b"), "b");
    // EXPECT again: returning from the test here would destroy a thread that has not been joined,
    // which ends the whole program.
    EXPECT_EQ(made.status, 0) << made.err;
  }
  writer.join();
  std::set<std::string> seen;
  for (int b = 0; b < backups; ++b) {
    const std::string target = "b" + std::to_string(b) + ".db";
    SCOPED_TRACE(target);
    struct stat file {};
    ASSERT_EQ(::stat(path(target).c_str(), &file), 0);
    // The backup is for its owner alone, with nothing for group or others.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    const Result exported =
        finish(start({"store", "export", "--store", target}, {}, "b"), "b");
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The sets differ in each person's Discord name, so a copy that mixed pages of two runs would
    // match none of the reference exports.
    EXPECT_TRUE(after_each.contains(exported.out));
    seen.insert(exported.out);
  }
  // Printed and not checked, because how many states the backups catch depends on timing.
  std::printf("%d backups, %zu of the %d runs' states\n", backups, seen.size(),
              RUNS);
  // Nothing is left beside the backups but the backups.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos)
        << entry.path();
  }
}

// A backup is a new file: it never replaces one, nor is it the store's.
TEST_F(StoreTool, ABackupGoesOnlyToANewFile) {
  ASSERT_EQ(run({"--store", "s.db", "--init-store", "before.tsv", "--output",
                 "/dev/null"})
                .status,
            0);
  write("there.db", "a file of someone's");
  // A link to nothing: a check that follows links finds no file there, yet the name is taken and
  // the backup must refuse it.
  fs::create_symlink("nowhere.db", path("dangling.db"));
  // The -wal target is written with a leading ./ on purpose: it must be recognised as the store's
  // own file although the text of the name differs.
  const struct {
    const char* target;
    std::string message;
  } cases[] = {
      {"s.db", "TARGET s.db names the same file as --store s.db"},
      {"./s.db-wal", "the -wal file of --store s.db"},
      {"s.db-shm", "the -shm file of --store s.db"},
      {"there.db", "there.db exists"},
      {"dangling.db", "dangling.db exists"},
      {"no/such/b.db", "cannot back up into no/such/b.db"},
  };
  const std::string store_before = read(path("s.db"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Result result = run({"store", "backup", "--store", "s.db", c.target});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << result.err;
  }
  // The refusal alone would not show that the file had not been emptied first.
  EXPECT_EQ(read(path("there.db")), "a file of someone's");
  // A reader may leave the WAL; no backup went there.
  EXPECT_FALSE(read(path("s.db-wal")).starts_with("SQLite format 3"));
  EXPECT_TRUE(read(path("s.db")) == store_before);
  const Result made = run({"store", "backup", "--store", "s.db", "b.db"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Includes the history, so the backup must carry the runs along with the current recipients.
  EXPECT_EQ(held("b.db"), held("s.db"));
}

// history over edits of unwatched fields and keys that differ in case
// only, narrowed; then store forget.
TEST_F(StoreTool, HistoryShowsEditsFindsKeysInAnyCaseAndForgets) {
  {
    // Built through the store's own interface, not the tool, so the test can set the purpose field
    // and have two keys that differ in case alone.
    auto made = store::Store::open(path("s.db"), {.create = true});
    ASSERT_TRUE(made.has_value()) << made.error();
    const auto person = [](std::string key, std::string purpose) {
      return store::Recipient{.source_row_id = "I_" + key,
                              .recipient_key = key,
                              .purpose = std::move(purpose)};
    };
    // One run for each day. Day 1 brings three new keys, day 2 changes ada's purpose, day 3 drops
    // ada; Lin and LIN stay throughout.
    const std::vector<std::vector<store::Recipient>> days = {
        {person("ada", "Reading"), person("Lin", "x"), person("LIN", "y")},
        {person("ada", "Sports"), person("Lin", "x"), person("LIN", "y")},
        {person("Lin", "x"), person("LIN", "y")}};
    for (const auto& day : days) {
      // Read anew for each day, because both the write session and the changes are worked out
      // against the state it gives.
      auto state = made->read_state();
      auto session = made->begin_write(*state, std::chrono::seconds(1));
      ASSERT_TRUE(session.has_value());
      // Each day is the full list of recipients, so ada is removed on day 3 by not being in it.
      ASSERT_TRUE(session
                      ->apply_whole({.source = "day.tsv"}, day,
                                    store::compute_changes(*state, day))
                      .has_value());
      ASSERT_TRUE(session->commit().has_value());
    }
  }
  const auto lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  const std::string edit =
      "run 2 (\"day.tsv\")  edited  \"ada\"  purpose: \"Reading\" -> "
      "\"Sports\"\n";
  // ADA finds ada, as no other key matches it when case is ignored.
  const Result purpose = run({"history", "--store", "s.db", "ADA", "--field",
                              "purpose", "--report", "text"});
  ASSERT_EQ(purpose.status, 0) << purpose.err;
  EXPECT_TRUE(purpose.out.ends_with(edit) && lines(purpose.out) == 1)
      << purpose.out;

  const Result all = run({"history", "--store", "s.db", "--report", "json"});
  ASSERT_EQ(all.status, 0) << all.err;
  const auto document = nlohmann::json::parse(all.out);
  // Three new on day 1 and one removed on day 3. The edit of day 2 is of an unwatched field and is
  // listed under "edits", not here.
  EXPECT_EQ(document["changes"].size(), 4u) << all.out;
  ASSERT_EQ(document["edits"].size(), 1u) << all.out;
  EXPECT_EQ(document["edits"][0]["watched"], false);
  EXPECT_EQ(document["edits"][0]["new"], "Sports");

  // The limit counts changes and edits together, newest first: the removal of run 3, then the edit
  // of run 2 as the last line.
  const Result newest =
      run({"history", "--store", "s.db", "--limit", "2", "--report", "text"});
  EXPECT_TRUE(lines(newest.out) == 2 && newest.out.ends_with(edit))
      << newest.out;
  // The run named is included: run 3 itself is shown.
  const Result later = run(
      {"history", "--store", "s.db", "--since-run", "3", "--report", "text"});
  EXPECT_TRUE(lines(later.out) == 1 &&
              later.out.ends_with("run 3 (\"day.tsv\")  removed  \"ada\"\n"))
      << later.out;

  // Two keys match when case is ignored and neither is spelled lin, so the command lists both and
  // does not pick one.
  const Result several = run({"history", "--store", "s.db", "lin"});
  EXPECT_EQ(several.status, 2);
  EXPECT_EQ(several.out, "");
  EXPECT_NE(several.err.find("several keys"), std::string::npos);
  EXPECT_NE(several.err.find("\n  \"LIN\"\n  \"Lin\""), std::string::npos)
      << several.err;
  const Result bad_limit =
      run({"history", "--store", "s.db", "--limit", "many"});
  EXPECT_EQ(bad_limit.status, 2);
  EXPECT_NE(bad_limit.err.find("--limit takes"), std::string::npos);

  // Spelled exactly, Lin names one key in spite of LIN, so the command gets as far as the next
  // refusal: a recipient who is still held cannot be forgotten.
  const Result held = run({"store", "forget", "--store", "s.db", "Lin"});
  EXPECT_EQ(held.status, 2);
  EXPECT_NE(held.err.find("current recipient"), std::string::npos);
  const Result forgot = run({"store", "forget", "--store", "s.db", "Ada"});
  ASSERT_EQ(forgot.status, 0) << forgot.err;
  // Three versions: Reading, Sports and removed. Two changes: new in run 1 and removed in run 3.
  // One edit: the purpose in run 2.
  EXPECT_EQ(forgot.out, "Forgot \"ada\": 3 versions, 2 changes, 1 edit.\n");
  // Once forgotten, a key gets the same answer as one that was never there.
  EXPECT_EQ(run({"history", "--store", "s.db", "ada", "--report", "text"}).out,
            "The store never held \"ada\".\n");
}

}  // namespace
}  // namespace service::tools
