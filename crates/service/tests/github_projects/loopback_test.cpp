// The GitHub source through libcurl against the fake GitHub on loopback:
// what goes over the wire, real failures of the connection, and concurrent
// fetches from one source.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_github.hpp"
#include "support/loopback_only.hpp"
#include "sync/github_projects.hpp"

namespace service::sync::github_projects {
namespace {

namespace ingest = github_ingest;
using std::chrono::milliseconds;
using test::FakeGitHub;
using test::FakeItem;
using test::FakeReply;
using test::FakeRequest;

constexpr std::string_view TOKEN = "gho_l00pbackTOKEN";

// Ids and titles count from 1, so the item at index 4 is "PVTI_5". Each item has a Purpose with
// the option colour GREEN, which the source turns into a `Purpose_color` cell.
std::vector<FakeItem> board_items(std::size_t count) {
  std::vector<FakeItem> items;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i + 1);
    items.push_back(
        {.id = "PVTI_" + n,
         .values = {test::text_value("Title", "Person " + n),
                    test::select_value("Purpose", "Glasses", "GREEN")}});
  }
  return items;
}

// With `sleeps` given, waits are recorded instead of slept, and the vector must outlive the
// source, since the callback keeps the pointer. Without it the source keeps its default sleep and
// really waits.
ProjectSourceOptions options_for(std::string endpoint,
                                 std::vector<milliseconds>* sleeps = nullptr) {
  ProjectSourceOptions options{.endpoint = std::move(endpoint),
                               .token = std::string(TOKEN)};
  if (sleeps != nullptr) {
    options.sleep = [sleeps](milliseconds wait) { sleeps->push_back(wait); };
  }
  return options;
}

// Errors of another kind come back as their debug text, so a failed search for a message still
// prints what the error was.
std::string transport_text(const ingest::SourceError& error) {
  const auto* transport = std::get_if<ingest::Transport>(&error);
  return transport != nullptr ? transport->message : ingest::debug_text(error);
}

TEST(GitHubLoopback, ThreePagesWithTheirCursorsAndHeaders) {
  // Five items in pages of two make three pages, which with the query for the fields gives the
  // four requests counted below.
  FakeGitHub server(
      test::board(board_items(5), 2, {"Title", "Purpose"}, std::string(TOKEN)));
  CurlTransport transport;
  GitHubProjectSource source(transport, options_for(server.endpoint()));
  auto rows = source.fetch_rows("octo-org", "3");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 5u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].row_id, "PVTI_" + std::to_string(i + 1));
  }
  // Read from the last item, so the colour is shown to survive on the last, partly filled page
  // too.
  EXPECT_EQ((*rows)[4].fields.at("Purpose_color"), "GREEN");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].kind, test::FakeQuery::Fields);
  // The first page is asked without a cursor; each later one carries the cursor that the page
  // before it gave.
  EXPECT_EQ(requests[1].after, std::nullopt);
  EXPECT_EQ(requests[2].after, "cursor-1");
  EXPECT_EQ(requests[3].after, "cursor-2");
  for (const FakeRequest& request : requests) {
    EXPECT_EQ(request.authorization, "bearer " + std::string(TOKEN));
    // Only the beginning is compared, so whatever follows the slash may change freely.
    EXPECT_TRUE(request.user_agent.starts_with("service-recipient-ingest/"));
  }
}

// Plain HTTP goes to loopback only, never through a proxy from the
// environment, which would see the token in the clear.
TEST(GitHubLoopback, PlainHttpNeverGoesThroughAProxy) {
  FakeGitHub server(
      test::board(board_items(1), 1, {"Title", "Purpose"}, std::string(TOKEN)));
  // Answers everything with 502 and records it, so a request that did go through the proxy would
  // show up in two ways: the fetch fails and the list of requests is not empty.
  FakeGitHub proxy([](const FakeRequest&, std::size_t) {
    return FakeReply{502, {}, "{}"};
  });
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.endpoint().c_str(), 1);
  // Made, like the fetch below, while `http_proxy` is set, since libcurl takes its proxy from the
  // environment unless it is told otherwise.
  CurlTransport transport;
  GitHubProjectSource source(transport, options_for(server.endpoint()));
  auto rows = source.fetch_rows("octo-org", "3");
  ::unsetenv("http_proxy");
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  // Checked only after the environment is put back: a failing ASSERT returns at once and would
  // otherwise leave `http_proxy` set for the tests that follow.
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(GitHubLoopback, AnswersOfTheServerAsSourceErrors) {
  const std::string not_found =
      R"({"data":{"repositoryOwner":{"projectV2":null}},"errors":[{"type":"NOT_FOUND","message":"Could not resolve to a ProjectV2 with the number 4."}]})";
  // The fields and the one page of an empty project, enough for a whole read to succeed. Cutting
  // the first in half gives the truncated body.
  const std::string fields = test::fields_page({}, {});
  const std::string page = test::items_page({}, std::nullopt, {});
  const struct {
    std::string_view name;
    std::vector<FakeReply> replies;  // by request; the last repeats
    ingest::SourceError expected;    // Transport: a part of the message
    std::size_t requests;
  } cases[] = {
      {"bad credentials",
       {{401,
         {},
         R"({"message": "Bad credentials", "documentation_url": "https://docs.github.com/graphql"})"}},
       ingest::Unauthorized{},
       1},
      {"not found", {{200, {}, not_found}}, ingest::NotFound{}, 1},
      {"502 and then success",
       {{502, {}, R"({"message":"Bad gateway"})"},
        {200, {}, fields},
        {200, {}, page}},
       ingest::Transport{""},
       3},
      {"truncated body",
       {{200, {}, fields.substr(0, fields.size() / 2)}},
       ingest::Transport{
           "expected a JSON object in the answer to the project's fields"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds `c` by reference, which is fine because the server lives only for this round of the
    // loop. Requests beyond the last reply get the last one again.
    FakeGitHub server([&](const FakeRequest&, std::size_t index) {
      return c.replies[std::min(index, c.replies.size() - 1)];
    });
    CurlTransport transport;
    // Recorded rather than slept, so the retry after the 502 costs no time.
    std::vector<milliseconds> sleeps;
    GitHubProjectSource source(transport,
                               options_for(server.endpoint(), &sleeps));
    auto rows = source.fetch_rows("octo", "4");
    const auto* expected = std::get_if<ingest::Transport>(&c.expected);
    // An empty Transport message stands for a read that succeeds, as after the single 502, since
    // no real error is expected to have an empty text.
    if (expected != nullptr && expected->message.empty()) {
      EXPECT_TRUE(rows.has_value()) << rows.error();
    } else if (expected != nullptr) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_NE(transport_text(rows.error()).find(expected->message),
                std::string::npos)
          << rows.error();
    } else {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error(), c.expected);
    }
    // Shows what is retried: the 502 costs one more request before the fields and the page, three
    // in all, while bad credentials, a missing project and a truncated body end the read after
    // one.
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// The one test that really waits: GitHub's "retry-after: 1".
TEST(GitHubLoopback, RateLimitedWaitsForRetryAfter) {
  const std::string page =
      test::items_page({FakeItem{.id = "PVTI_9"}}, std::nullopt, {});
  FakeGitHub server([&](const FakeRequest& request,
                        std::size_t index) -> FakeReply {
    // The limit comes with status 200 and an error in the body, as GraphQL reports it. It hits the
    // query for the fields, which is then asked again, so the read takes three requests: limited,
    // fields, page.
    if (index == 0) {
      return {
          200,
          {{"retry-after", "1"}},
          R"({"errors":[{"type":"RATE_LIMITED","message":"API rate limit already exceeded for user ID 1."}]})"};
    }
    if (request.kind == test::FakeQuery::Fields) {
      return {200, {}, test::fields_page({}, {})};
    }
    return {200, {}, page};
  });
  CurlTransport transport;
  // No vector for the sleeps here, so the source uses its real sleep.
  GitHubProjectSource source(transport, options_for(server.endpoint()));
  const auto start = std::chrono::steady_clock::now();
  auto rows = source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // A little under the full second, so that rounding or a small difference between clocks does not
  // fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(990));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(GitHubLoopback, ConnectionFailuresAreRetriedThenReported) {
  // Must outlive the loop, since the first case connects to it.
  test::SilentListener silent;
  const struct {
    std::string_view name;
    std::string endpoint;
    // "onnect" matches both "Connect" and "connect", so the test does not depend on how the
    // message is capitalised.
    std::string_view says;
  } cases[] = {
      {"never answers", silent.endpoint(), "timed out"},
      {"refused", test::refused_endpoint(), "onnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source's bound on each request binds the transport's default one.
    CurlTransport transport;
    std::vector<milliseconds> sleeps;
    ProjectSourceOptions options = options_for(c.endpoint, &sleeps);
    // Three attempts of at most 200 ms, with the sleeps between them only recorded, take about 0.6
    // s. That leaves plenty of room below the five seconds checked at the end.
    options.request_timeout = milliseconds(200);
    GitHubProjectSource source(transport, options);
    const auto start = std::chrono::steady_clock::now();
    auto rows = source.fetch_rows("octo", "1");
    ASSERT_FALSE(rows.has_value());
    const std::string text = transport_text(rows.error());
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find("(3 attempts at the project's fields)"),
              std::string::npos)
        << text;
    // The error text must not carry the token, whatever the transport reported.
    EXPECT_EQ(text.find(TOKEN), std::string::npos) << text;
    // One sleep between each two of the three attempts, and none after the last.
    EXPECT_EQ(sleeps.size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(5));
  }
}

// A board changed while the server runs: what each read by id gives is the
// board as it is then, and the fake counts those reads for load tests.
TEST(GitHubLoopback, ReadsByIdSeeTheBoardAsItChanges) {
  test::FakeBoard board(board_items(3), 100, {"Title", "Purpose"},
                        std::string(TOKEN));
  // The handler answers from the board itself, so the changes made to `board` below show in later
  // answers without a new server.
  FakeGitHub server(board.handler());
  CurlTransport transport;
  GitHubProjectSource source(transport, options_for(server.endpoint()));
  const std::vector<std::string> ids = {"PVTI_1", "PVTI_2", "PVTI_3"};
  // A copy taken before the item is removed, so that it can be put back later exactly as it was.
  const FakeItem removed = board.items()[2];
  // Replaces the whole item of that id: the new one has no Purpose, so its row has the title alone
  // and no colour cell.
  board.put({.id = "PVTI_1",
             .values = {test::text_value("Title", "Renamed")},
             .updated_at = "2026-06-01T12:00:00Z"});
  ASSERT_TRUE(board.archive("PVTI_2", true));
  ASSERT_TRUE(board.remove("PVTI_3"));
  auto read = source.fetch_items("octo", "1", ids);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0].fields, (ingest::CellMap{{"Title", "Renamed"}}));
  EXPECT_EQ(read->updated_at,
            (std::vector<std::string>{"2026-06-01T12:00:00Z"}));
  // An archived item is reported just like a removed one, and the ids keep the order in which they
  // were asked.
  EXPECT_EQ(read->missing_items,
            (std::vector<std::string>{"PVTI_2", "PVTI_3"}));

  // The source is the same as before, so this also shows that a missing item is not remembered as
  // missing.
  ASSERT_TRUE(board.archive("PVTI_2", false));
  board.put(removed);
  read = source.fetch_items("octo", "1", ids);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->rows.size(), 3u);
  EXPECT_TRUE(read->missing_items.empty());
  // Two reads of three ids each. The queries for the fields count neither as reads by id nor as
  // whole reads.
  EXPECT_EQ(board.reads_by_id(), 2u);
  EXPECT_EQ(board.ids_read(), 6u);
  EXPECT_EQ(board.whole_reads(), 0u);
}

// The header promises that one source serves concurrent fetches.
TEST(GitHubLoopback, OneSourceServesConcurrentFetches) {
  FakeGitHub server(test::board(board_items(30), 4, {"Title", "Purpose"},
                                std::string(TOKEN)));
  CurlTransport transport;
  GitHubProjectSource source(transport, options_for(server.endpoint()));
  constexpr int THREADS = 4;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  // A slot starts as an empty vector, which the size check below would catch.
  std::vector<
      std::expected<std::vector<ingest::IngestRow>, ingest::SourceError>>
      results(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the join.
    threads.emplace_back([&, t] {
      results[static_cast<std::size_t>(t)] = source.fetch_rows("octo", "1");
    });
  }
  // All are joined before any result is read. This also has to come before the ASSERTs, since
  // returning with a joinable thread would end the program.
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *results[0]);
    EXPECT_EQ(result->size(), 30u);
  }
  // Thirty items in pages of four are eight pages, the last with two items; with the fields that
  // is nine requests for each fetch, 36 in all. Each fetch asks the fields for itself.
  EXPECT_EQ(server.requests().size(), 9u * THREADS);
}

}  // namespace
}  // namespace service::sync::github_projects
