// recipient-ingest --github end to end: the built tool, run as a person runs
// it, against the fake GitHub on loopback started by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.hpp"
#include "support/fake_github.hpp"
#include "support/fresh_folder.hpp"

namespace service::tools {
namespace {

namespace fs = std::filesystem;
using test::FakeGitHub;
using test::FakeItem;

// The token the fake boards are made with. The tests also search the tool's standard error for it,
// so it must be a text that no message would hold by chance.
constexpr std::string_view TOKEN = "gho_toolTESTtoken";

// One item of the board: node id, text cells, and the Purpose option.
struct BoardItem {
  // Serves as the node id on the fake board and as row_id in the equivalent export, so both routes
  // name a row alike.
  std::string id;
  std::vector<std::pair<std::string, std::string>> texts;
  // Empty means the item has no Purpose value at all, not an empty one; the color is then ignored.
  std::string purpose;
  std::string color;
};

// Three of the four items become recipients. The last has neither a title nor a profile URL and is
// the "1 warning" in the summaries below, so adding or removing an item here changes the expected
// counts, pages and points of many tests.
const std::vector<BoardItem> BOARD = {
    {"PVTI_lADOAda",
     {{"Title", "Ada Lovelace"},
      {"github_profile_url", "https://github.com/AdaL"},
      {"discord_username", "ada#0001"},
      {"discord_user_id", "1001"},
      {"product_names", "Frame A, Lens B"}},
     "Reading",
     "BLUE"},
    {"PVTI_lADOGrace",
     {{"Title", "Grace Hopper"},
      {"github_profile_url", "https://github.com/ghopper/"},
      {"Vision Rx - OD", "-0.75"}},
     "Driving",
     "GREEN"},
    {"PVTI_lADOLinus",
     {{"Title", "Linus"}, {"discord_username", "linus"}},
     "",
     ""},
    {"PVTI_lADONoKey", {{"discord_username", "nobody"}}, "", ""},
};

// Keeps the order of the items, which the test with the reversed board relies on.
std::vector<FakeItem> fake_items(std::vector<BoardItem> board) {
  std::vector<FakeItem> items;
  for (const BoardItem& item : board) {
    FakeItem fake{.id = item.id};
    for (const auto& [field, text] : item.texts) {
      fake.values.push_back(test::text_value(field, text));
    }
    if (!item.purpose.empty()) {
      fake.values.push_back(
          test::select_value("Purpose", item.purpose, item.color));
    }
    items.push_back(std::move(fake));
  }
  return items;
}

// Leaves out three fields that BOARD's items do carry: discord_user_id, product_names and Vision
// Rx - OD. The first test expects the page query to ask for these four in this order and then for
// those three.
const std::vector<std::string> FIELDS = {"Title", "github_profile_url",
                                         "discord_username", "Purpose"};

// Gives each test a folder of its own, removed afterwards whether the test passed or not. A test
// starts a fake server, runs the tool as a child process through run(), and judges it by exit
// status, output, standard error and the files it left under path().
class GitHubTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_folder("recipient_ingest_github_");
  }
  void TearDown() override { fs::remove_all(dir_); }

  using Result = tool_test::Finished;

  // Runs the tool with exactly `environment` (plus the sanitizers' options),
  // so that no token or proxy of the person running the tests leaks in.
  Result run(const std::vector<std::string>& arguments,
             std::vector<std::string> environment) {
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(keep)) {
        environment.push_back(std::string(keep) + "=" + value);
      }
    }
    std::vector<std::string> argv = {TOOL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return tool_test::run_command(
        {.argv = std::move(argv), .environment = std::move(environment)});
  }

  // Reads in binary so that a comparison is byte for byte. A file that cannot be opened gives an
  // empty string, which shows up as a failed comparison and not as an exception.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string path(std::string_view name) const {
    return (dir_ / name).string();
  }

  fs::path dir_;
};

const std::vector<std::string> WITH_TOKEN = {"GH_TOKEN=" + std::string(TOKEN)};

// Takes one board by two routes, a JSON Lines export and the fake server, and expects the same
// document from both. A difference therefore points at how the GitHub source makes its cells.
TEST_F(GitHubTool, GivesTheDocumentOfTheEquivalentExport) {
  // The same board as a lossless export: the cells the source makes.
  {
    // The block ends the stream's life, which flushes and closes the file before the tool reads
    // it.
    std::ofstream jsonl(path("export.jsonl"));
    for (const BoardItem& item : BOARD) {
      nlohmann::json fields = nlohmann::json::object();
      for (const auto& [field, text] : item.texts) fields[field] = text;
      if (!item.purpose.empty()) {
        // The option's name and its color are two cells in an export, though they are one value on
        // the board.
        fields["Purpose"] = item.purpose;
        fields["Purpose_color"] = item.color;
      }
      jsonl << nlohmann::json{{"row_id", item.id}, {"fields", fields}}.dump()
            << '\n';
    }
  }
  // With 3 items a page, the 4 items take two pages; with the query for the fields that makes the
  // 3 requests and 3 points expected below.
  FakeGitHub server(
      test::board(fake_items(BOARD), 3, FIELDS, std::string(TOKEN)));
  // Runs with no token in the environment: reading a file must not ask for one.
  const Result from_file = run({path("export.jsonl")}, {});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  const Result from_github =
      run({"--github", "octo-org/5", "--github-endpoint", server.endpoint(),
           "--write-snapshot", path("snap.json")},
          WITH_TOKEN);
  ASSERT_EQ(from_github.status, 0) << from_github.err;
  // The document says what the read cost; the snapshot, the same bytes as
  // the export's document, does not.
  nlohmann::json document = nlohmann::json::parse(from_github.out);
  // The 3 points spent and the 4997 left add up to the 5000 the fake starts from.
  EXPECT_EQ(document["source"],
            nlohmann::json::parse(R"({"requests": 3, "points": 3, "left": 4997,
                "reset": "2027-01-15T08:00:00Z", "hidden_items": 0})"));
  // Only the GitHub run has this member, so it must go before the two documents can be equal.
  document.erase("source");
  EXPECT_EQ(document, nlohmann::json::parse(from_file.out));
  EXPECT_EQ(read(path("snap.json")), from_file.out);
  // The comparison above would also hold if both routes passed the raw color name through, so this
  // pins that BLUE comes out as a hex color.
  EXPECT_NE(from_github.out.find("\"purpose_color\": \"#4a7cff\""),
            std::string::npos);
  EXPECT_EQ(from_github.err, "");
  // The fields, then two pages; only the mapped columns are asked.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Request 0 asks for the fields, so request 1 is the first page. The list is compared in order,
  // and a field missing from it would be a cell never read.
  EXPECT_EQ(requests[1].fields,
            (std::vector<std::string>{
                "Title", "github_profile_url", "discord_username", "Purpose",
                "discord_user_id", "product_names", "Vision Rx - OD"}));
}

// Writes a snapshot from the board, then reads the same items in reverse against it: the order and
// the paging of a board must not count as a change.
TEST_F(GitHubTool, ReorderedBoardReportsNoChange) {
  {
    // The inner block stops this server before the second one starts; only the snapshot file
    // carries over.
    FakeGitHub server(
        test::board(fake_items(BOARD), 2, FIELDS, std::string(TOKEN)));
    const Result first = run(
        {"--github", "octo-org/5", "--github-endpoint", server.endpoint(),
         "--write-snapshot", path("snap.json"), "--output", path("one.json")},
        WITH_TOKEN);
    ASSERT_EQ(first.status, 0) << first.err;
  }
  // At 2 items a page, the first run gets Ada and Grace, then Linus and the item without a key.
  // This one gets the item without a key and Linus, then Grace and Ada.
  std::vector<BoardItem> reordered(BOARD.rbegin(), BOARD.rend());
  FakeGitHub server(
      test::board(fake_items(reordered), 2, FIELDS, std::string(TOKEN)));
  const Result again =
      run({"--github", "octo-org/5", "--github-endpoint", server.endpoint(),
           "--previous", path("snap.json"), "--fail-on-changes", "--summary",
           "--output", path("two.json")},
          WITH_TOKEN);
  // With --fail-on-changes given, status 0 is itself a check that nothing changed. It also shows
  // that the one warning does not count as a change.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err,
            "0 new, 0 changed, 0 removed, 1 warning; GitHub: 3 requests, 3 "
            "points, 4,997 left until 08:00 UTC\n");
}

// The report forms and --max-removed serve a board as they serve an export.
TEST_F(GitHubTool, ReportsAndRemovalLimitApplyToABoard) {
  {
    FakeGitHub server(
        test::board(fake_items(BOARD), 2, FIELDS, std::string(TOKEN)));
    ASSERT_EQ(run({"--github", "octo-org/5", "--github-endpoint",
                   server.endpoint(), "--write-snapshot", path("snap.json"),
                   "--output", path("one.json")},
                  WITH_TOKEN)
                  .status,
              0);
  }
  // Drops Ada, the first item. The 3 left still take two pages at 2 a page, so a run costs 3
  // points as before.
  const std::vector<BoardItem> fewer(BOARD.begin() + 1, BOARD.end());
  FakeGitHub server(
      test::board(fake_items(fewer), 2, FIELDS, std::string(TOKEN)));
  const std::vector<std::string> board = {
      "--github",        "octo-org/5", "--github-endpoint",
      server.endpoint(), "--previous", path("snap.json")};
  // Puts the shared arguments ahead of the ones a run adds. It takes the list by value, so `board`
  // stays as it is for the next run.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), board.begin(), board.end());
    return more;
  };
  // One removal is over the limit of 0, so the run is refused. It names the snapshot as the file
  // to write as well: the text report below still finds 1 removed against that file, which it
  // could not if the refused run had replaced it.
  const Result guarded =
      run(with({"--max-removed", "0", "--write-snapshot", path("snap.json")}),
          WITH_TOKEN);
  EXPECT_EQ(guarded.status, 2);
  EXPECT_NE(guarded.err.find("would remove 1 of 3 recipients"),
            std::string::npos)
      << guarded.err;
  // The order of the three runs matters, as they share one server. The refused run had already
  // read the board and spent 3 points, leaving 4997; this one leaves 4994 and the markdown one
  // 4991.
  const Result text =
      run(with({"--report", "text", "--color", "never"}), WITH_TOKEN);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("0 new, 0 changed, 1 removed, 1 warning\n"))
      << text.out;
  // The fake's points go down by 3 a run.
  EXPECT_TRUE(text.out.ends_with(
      "\n\nGitHub: 3 requests, 3 points, 4,994 left until 08:00 UTC\n"))
      << text.out;
  const Result markdown = run(with({"--report", "markdown"}), WITH_TOKEN);
  EXPECT_TRUE(markdown.out.ends_with(
      "\n\nGitHub: 3 requests, 3 points, 4,991 left until 08:00 UTC\n"))
      << markdown.out;
}

// The file named on the command line wins over the environment, and a
// refusal says where the token came from, never the token.
TEST_F(GitHubTool, TokenFromTheFileGivenThenTheEnvironment) {
  FakeGitHub server(
      test::board(fake_items(BOARD), 10, FIELDS, std::string(TOKEN)));
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // mode is set. Mode 600 is needed because the tool refuses a token file that its group or others
  // may read.
  const auto private_file = [&](std::string_view name, std::string text) {
    std::ofstream(path(name)) << text;
    fs::permissions(path(name), fs::perms::owner_read | fs::perms::owner_write);
    return path(name);
  };
  // The line end is there on purpose: the case using this file succeeds, so the tool must not send
  // it as part of the token.
  const std::string token = private_file("token", std::string(TOKEN) + "\n");
  const std::string wrong = private_file("wrong", "not-the-token\n");
  // 5000 bytes, over the 4096 the tool accepts.
  const std::string big = private_file("big", std::string(5000, 'x'));
  // Holds the right token, so only its mode can be the reason for the refusal. Adding group read
  // to 600 gives 640.
  const std::string shared = private_file("shared", std::string(TOKEN));
  fs::permissions(shared, fs::perms::group_read, fs::perm_options::add);
  const std::string good(TOKEN);
  // An empty token_file means that --token-file is not given. The err text is compared only where
  // status is not 0.
  const struct {
    std::string_view name;
    std::vector<std::string> environment;
    std::string token_file;
    int status;
    std::string err;
  } cases[] = {
      {"GH_TOKEN over GITHUB_TOKEN",
       {"GH_TOKEN=" + good, "GITHUB_TOKEN=x"},
       "",
       0,
       ""},
      {"GH_TOKEN first",
       {"GH_TOKEN=x", "GITHUB_TOKEN=" + good},
       "",
       2,
       "GitHub project octo/1: the token from GH_TOKEN was refused; it needs "
       "the read:project scope\n"},
      {"an empty GH_TOKEN is unset",
       {"GH_TOKEN=", "GITHUB_TOKEN=" + good},
       "",
       0,
       ""},
      {"the file over the environment", {"GH_TOKEN=x"}, token, 0, ""},
      {"a wrong file over a good environment",
       {"GH_TOKEN=" + good},
       wrong,
       2,
       "GitHub project octo/1: the token from --token-file " + wrong +
           " was refused; it needs the read:project scope\n"},
      {"a file too large",
       {},
       big,
       2,
       "recipient-ingest: " + big +
           " holds more than 4096 bytes; a token file holds the token "
           "alone\n"},
      {"a file others may read",
       {},
       shared,
       2,
       "recipient-ingest: " + shared +
           " may be read by its group or others; a token file must be "
           "private: chmod 600 " +
           shared + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {
        "--github", "octo/1", "--github-endpoint", server.endpoint()};
    if (!c.token_file.empty()) {
      arguments.push_back("--token-file");
      arguments.push_back(c.token_file);
    }
    const Result result = run(arguments, c.environment);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status != 0) {
      EXPECT_EQ(result.err, c.err);
    }
    // Holds for the cases that succeed too, whose standard error is otherwise not compared.
    EXPECT_EQ(result.err.find(TOKEN), std::string::npos);
  }
}

// People give the URLs they see: a project's page, and GitHub's documented
// GraphQL URL for the endpoint.
TEST_F(GitHubTool, TakesTheProjectAndEndpointAsCopied) {
  // At 10 items a page the board fits on one page, so each case makes 2 requests: the fields and
  // that page.
  FakeGitHub server(
      test::board(fake_items(BOARD), 10, FIELDS, std::string(TOKEN)));
  // Covers an organisation's page, a user's page with a view and a query string, and the short
  // form, paired with the endpoint as it is, with a trailing slash and with /graphql.
  const struct {
    std::string project;
    std::string endpoint;
  } cases[] = {
      {"https://github.com/orgs/octo/projects/1", server.endpoint()},
      {"https://github.com/users/octo/projects/1/views/2?layout=board",
       server.endpoint() + "/"},
      {"octo/1", server.endpoint() + "/graphql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + " " + c.endpoint);
    const Result result =
        run({"--github", c.project, "--github-endpoint", c.endpoint,
             "--summary", "--output", path("out.json")},
            WITH_TOKEN);
    EXPECT_EQ(result.status, 0) << result.err;
    // Only the start of the line is compared: the cases share one server, so the points left
    // differ from one to the next.
    EXPECT_TRUE(result.err.starts_with(
        "3 new, 0 changed, 0 removed, 1 warning; GitHub: 2 requests, "))
        << result.err;
  }
}

TEST_F(GitHubTool, FailuresAreOneLineNamingTheProjectAndWriteNothing) {
  // GraphQL reports such an error in the body of an answer with status 200, so the tool has to
  // find it there and not in the HTTP status.
  const std::string not_found =
      R"({"data":{"repositoryOwner":{"projectV2":null}},"errors":[{"type":"NOT_FOUND","message":"Could not resolve to a ProjectV2 with the number 5."}]})";
  // The handlers capture not_found by reference; it is declared before the table and so outlives
  // each server that uses them.
  const struct {
    std::string_view name;
    test::FakeHandler handler;
    std::vector<std::string> environment;
    std::string message;
  } cases[] = {
      {"bad credentials",
       test::board(fake_items(BOARD), 10, FIELDS, std::string(TOKEN)),
       {"GH_TOKEN=expired"},
       "GitHub project octo-org/5: the token from GH_TOKEN was refused; it "
       "needs the read:project scope\n"},
      {"not found",
       [&](const test::FakeRequest&, std::size_t) {
         return test::FakeReply{200, {}, not_found};
       },
       WITH_TOKEN,
       "GitHub project octo-org/5: not found, or not visible to this token\n"},
      {"not JSON",
       [&](const test::FakeRequest&, std::size_t) {
         return test::FakeReply{200, {}, "<html>"};
       },
       WITH_TOKEN,
       "GitHub project octo-org/5: expected a JSON object in the answer to "
       "the project's fields (The JSON document has an improper structure: "
       "missing or "
       "superfluous commas, braces, missing keys, etc.)\n"},
      {"no token",
       test::board({}, 10, {}, ""),
       {},
       "recipient-ingest: --github needs a token: set GH_TOKEN (or "
       "GITHUB_TOKEN) or give --token-file FILE; the token needs the "
       "read:project scope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a server of its own because the handler is what differs.
    FakeGitHub server(c.handler);
    const Result result = run(
        {"--github", "octo-org/5", "--github-endpoint", server.endpoint(),
         "--output", path("out.json"), "--write-snapshot", path("snap.json")},
        c.environment);
    EXPECT_EQ(result.status, 2);
    // Compares the whole of standard error, so a second line or a stray notice fails the case too.
    EXPECT_EQ(result.err, c.message);
    // No case here makes these files and the folder is new for the test, so finding one means that
    // a failed run wrote it.
    EXPECT_FALSE(fs::exists(path("out.json")));
    EXPECT_FALSE(fs::exists(path("snap.json")));
    EXPECT_EQ(result.err.find(TOKEN), std::string::npos);
  }
}

TEST_F(GitHubTool, HiddenItemsAreCountedOnStandardError) {
  std::vector<FakeItem> items = fake_items(BOARD);
  // Stands for items the token may not see: they have a type but no id to make a row from.
  for (int i = 0; i < 3; ++i) items.push_back({.id = "", .type = "REDACTED"});
  FakeGitHub server(test::board(items, 4, FIELDS, std::string(TOKEN)));
  const Result result =
      run({"--github", "octo/1", "--github-endpoint", server.endpoint()},
          WITH_TOKEN);
  // Hidden items are a notice and not a failure, and without --summary that notice is the only
  // line.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "3 items hidden from this token\n");
}

// A cron job mails whatever reaches standard error: --quiet leaves only
// errors there, and the summary line when it is asked for.
TEST_F(GitHubTool, QuietLeavesOnlyErrorsAndTheSummary) {
  std::vector<FakeItem> items = fake_items(BOARD);
  items.push_back({.id = "", .type = "REDACTED"});
  // Five items at 4 a page take two pages, so a run costs 3 points. The cases share the server:
  // the first leaves 4997 and the second the 4,994 its summary names, so swapping them breaks the
  // expected text.
  FakeGitHub server(test::board(items, 4, FIELDS, std::string(TOKEN)));
  struct Case {
    std::vector<std::string> options;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--quiet"}, ""},
      // The summary's own line names the hidden items; no other line does.
      {{"--quiet", "--summary"},
       "3 new, 0 changed, 0 removed, 1 warning; GitHub: 3 requests, 3 points, "
       "4,994 left until 08:00 UTC, 1 item hidden from this token\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> arguments = {
        "--github", "octo/1", "--github-endpoint", server.endpoint()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Result result = run(arguments, WITH_TOKEN);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
  }
}

// The bounds of a read: its estimated cost, a silent server, a token that
// would break the request's headers. Each ends the run with exit 2 and
// nothing written.
TEST_F(GitHubTool, BoundsOfTheReadEndTheRunWritingNothing) {
  // At 100 items a page, 250 items take 3 pages. With the query for the fields that is the
  // estimate of 4 points, one more than --max-points 3 allows, and the tool gives up after a
  // single request.
  std::vector<FakeItem> items;
  for (int i = 0; i < 250; ++i) items.push_back({.id = std::to_string(i)});
  FakeGitHub server(test::board(items, 100, FIELDS, std::string(TOKEN)));
  // Two points: the fields and the first page; GitHub's reset lies weeks
  // ahead of the machine's clock.
  FakeGitHub short_of_points(
      test::board(items, 100, FIELDS, std::string(TOKEN), 2));
  // Never answers, so --timeout has to end each attempt; at 0.2 seconds the three attempts stay
  // well inside the time limit checked below.
  test::SilentListener silent;
  const struct {
    std::string_view name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string message;  // a part of standard error
    // Counts requests reaching `server` alone. The cases pointed at another endpoint expect 0 for
    // that reason; for the two malformed tokens 0 means the tool refused them before sending
    // anything.
    std::size_t requests;
  } cases[] = {
      {"--max-points",
       {"--github-endpoint", server.endpoint(), "--max-points", "3"},
       WITH_TOKEN,
       "GitHub project octo/1: reading its 250 items would cost about 4 "
       "rate-limit points, more than the 3 allowed\n",
       1},
      {"points running out",
       {"--github-endpoint", short_of_points.endpoint()},
       WITH_TOKEN,
       "GitHub project octo/1: GitHub's rate limit leaves 0 of the 1 points "
       "the next query costs until 2027-01-15T08:00:00Z (at page 2, after "
       "100 of 250 items)\n",
       0},
      {"a silent server",
       {"--github-endpoint", silent.endpoint(), "--timeout", "0.2"},
       WITH_TOKEN,
       "(3 attempts at the project's fields)\n",
       0},
      {"a token with a line end",
       {"--github-endpoint", server.endpoint()},
       {"GH_TOKEN=abc\r\nX-Injected: yes"},
       "recipient-ingest: the token from GH_TOKEN holds a control character, "
       "a space or a byte outside ASCII",
       0},
      {"a token with a space",
       {"--github-endpoint", server.endpoint()},
       {"GH_TOKEN=abc def"},
       "the token from GH_TOKEN holds a control character",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared and keeps its list of requests, so a case is judged by the difference.
    const std::size_t before = server.requests().size();
    std::vector<std::string> arguments = {"--github", "octo/1", "--output",
                                          path("out.json")};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto start = std::chrono::steady_clock::now();
    const Result result = run(arguments, c.environment);
    // Catches a tool that sleeps until the rate limit's reset, or that keeps trying the silent
    // server, instead of giving up.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(10));
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Both malformed tokens begin with these letters, so finding them would mean that the message
    // repeats the token.
    EXPECT_EQ(result.err.find("abc"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("out.json")));
    EXPECT_EQ(server.requests().size() - before, c.requests);
  }
}

TEST_F(GitHubTool, FieldsOfUnreadableKindsAreNoticed) {
  // The part after the two colons gives the fake field its kind; the notice is expected to name
  // the field alone.
  FakeGitHub server(test::board(fake_items(BOARD), 10,
                                {"Title", "avatar_hash::SUB_ISSUES_PROGRESS"},
                                std::string(TOKEN)));
  const Result result =
      run({"--github", "octo/1", "--github-endpoint", server.endpoint()},
          WITH_TOKEN);
  // A field the tool cannot read costs only that field: the run still succeeds and writes its
  // document.
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  // Asserted, not merely expected, because the lines below index the first notice.
  ASSERT_EQ(document["notices"].size(), 1u) << result.out;
  EXPECT_EQ(document["notices"][0]["kind"], "unreadable_field");
  EXPECT_EQ(document["notices"][0]["value"], "avatar_hash");
}

}  // namespace
}  // namespace service::tools
