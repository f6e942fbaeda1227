// The GitHub source's logic against a scripted transport: cells, pages,
// error mapping, retries and rate-limit waits, without sleeping or sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_github.hpp"
#include "sync/github_ingest.hpp"
#include "sync/github_projects.hpp"

namespace service::sync::github_projects {
namespace {

namespace ingest = github_ingest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeItem;

constexpr std::string_view TOKEN = "ghp_s3cretTOKENvalue";
const auto NOW = std::chrono::system_clock::from_time_t(1'800'000'000);

using Answer = std::expected<HttpResponse, HttpFailure>;

HttpResponse ok(std::string body, std::vector<HttpHeader> headers = {}) {
  return {
      .status = 200, .headers = std::move(headers), .body = std::move(body)};
}
HttpResponse status(long code, std::string body,
                    std::vector<HttpHeader> headers = {}) {
  return {
      .status = code, .headers = std::move(headers), .body = std::move(body)};
}

// Serves its answers in order, the last one again and again.
class ScriptedTransport final : public HttpTransport {
 public:
  explicit ScriptedTransport(std::vector<Answer> answers)
      : answers_(std::move(answers)) {}
  Answer post(const HttpRequest& request) override {
    requests.push_back(request);
    return answers_[std::min(requests.size(), answers_.size()) - 1];
  }
  std::vector<HttpRequest> requests;

 private:
  std::vector<Answer> answers_;
};

struct Harness {
  explicit Harness(std::vector<Answer> answers,
                   std::string endpoint = "https://api.github.com")
      : transport(std::move(answers)),
        source(transport,
               {.endpoint = std::move(endpoint),
                .token = std::string(TOKEN),
                .sleep = [this](milliseconds wait) { sleeps.push_back(wait); },
                .now = [] { return NOW; }}) {}
  ScriptedTransport transport;
  std::vector<milliseconds> sleeps;
  GitHubProjectSource source;
};

std::string one_item(std::vector<std::string> values,
                     std::vector<std::string> fields = {}) {
  return test::items_page(
      {FakeItem{.id = "PVTI_1", .values = std::move(values)}}, std::nullopt,
      fields);
}

const std::string EMPTY_PAGE = test::items_page({}, std::nullopt, {});

TEST(GitHubProjectSource, CellsOfEveryFieldType) {
  const std::vector<std::string> values = {
      test::text_value("Title", "Ada Lovelace"),
      test::text_value("Notes", "line\none"),
      test::number_value("Points", "3.0"),
      test::number_value("Weight", "2.5"),
      test::number_value("Empty number", "null"),
      R"({"__typename":"ProjectV2ItemFieldDateValue","date":"2024-02-29","field":{"name":"Due"}})",
      test::select_value("Purpose", "Glasses", "BLUE"),
      R"({"__typename":"ProjectV2ItemFieldIterationValue","title":"Sprint 4","field":{"name":"Iteration"}})",
      R"({"__typename":"ProjectV2ItemFieldMilestoneValue","milestone":{"title":"v1"},"field":{"name":"Milestone"}})",
      R"({"__typename":"ProjectV2ItemFieldRepositoryValue","repository":{"nameWithOwner":"octo/app"},"field":{"name":"Repository"}})",
      R"({"__typename":"ProjectV2ItemFieldMilestoneValue","milestone":null,"field":{"name":"No milestone"}})",
      test::list_value("ProjectV2ItemFieldLabelValue", "Labels", "labels",
                       "name", {"bug", "help wanted"}),
      test::list_value("ProjectV2ItemFieldUserValue", "Assignees", "users",
                       "login", {"ada", "linus"}),
      R"({"__typename":"ProjectV2ItemFieldReviewerValue","reviewers":{"nodes":[{"login":"grace"},{"combinedSlug":"octo/core"}],"pageInfo":{"hasNextPage":false,"endCursor":null}},"field":{"name":"Reviewers"}})",
      test::list_value("ProjectV2ItemFieldPullRequestValue",
                       "Linked pull requests", "pullRequests", "url",
                       {"https://github.com/octo/app/pull/7"}),
      test::list_value("ProjectV2ItemFieldLabelValue", "No labels", "labels",
                       "name", {}),
      R"({"__typename":"ProjectV2ItemFieldTextValue","text":null,"field":{"name":"Blank"}})",
      R"({"__typename":"SomeFutureValue","field":{"name":"Future"}})",
  };
  Harness harness({ok(one_item(values))});
  auto rows = harness.source.fetch_rows("octo", "7");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].row_id, "PVTI_1");
  const ingest::CellMap expected = {
      {"Title", "Ada Lovelace"},
      {"Notes", "line\none"},
      {"Points", "3"},
      {"Weight", "2.5"},
      {"Due", "2024-02-29"},
      {"Purpose", "Glasses"},
      {"Purpose_color", "BLUE"},
      {"Iteration", "Sprint 4"},
      {"Milestone", "v1"},
      {"Repository", "octo/app"},
      {"Labels", "bug, help wanted"},
      {"Assignees", "ada, linus"},
      {"Reviewers", "grace, octo/core"},
      {"Linked pull requests", "https://github.com/octo/app/pull/7"},
  };
  EXPECT_EQ((*rows)[0].fields, expected);
  // The colour cell reaches the recipient through the palette.
  const auto mapped = ingest::map_rows(*rows);
  ASSERT_EQ(mapped.recipients.size(), 1u);
  EXPECT_EQ(mapped.recipients[0].purpose_color, "#4a7cff");
}

TEST(GitHubProjectSource, NumbersAsTheBoardShowsThem) {
  const struct {
    std::string_view json;
    std::string_view cell;
  } cases[] = {
      {"3", "3"},
      {"3.0", "3"},
      {"-12", "-12"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"1e3", "1000"},
      {"12345678901", "12345678901"},
      {"1.5e300", "1.5e+300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Harness harness({ok(one_item({test::number_value("N", c.json)}))});
    auto rows = harness.source.fetch_rows("octo", "1");
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ((*rows)[0].fields.at("N"), c.cell);
  }
}

TEST(GitHubProjectSource, ProjectsOwnColorFieldWinsOverTheOptionColor) {
  const std::vector<std::string> fields = {"Title", "Purpose", "Purpose_color"};
  const std::string page = test::items_page(
      {FakeItem{.id = "PVTI_a",
                .values = {test::select_value("Purpose", "Glasses", "BLUE"),
                           test::text_value("Purpose_color", "RED")}},
       FakeItem{.id = "PVTI_b",
                .values = {test::select_value("Purpose", "Glasses", "BLUE")}}},
      std::nullopt, fields);
  Harness harness({ok(page)});
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].fields.at("Purpose_color"), "RED");
  EXPECT_FALSE((*rows)[1].fields.contains("Purpose_color"));
}

TEST(GitHubProjectSource, ArchivedLeftOutAndRedactedCounted) {
  const std::string page = test::items_page(
      {FakeItem{.id = "PVTI_1"}, FakeItem{.id = "PVTI_2", .archived = true},
       FakeItem{.id = "", .type = "REDACTED"},
       FakeItem{.id = "PVTI_4", .type = "DRAFT_ISSUE"},
       FakeItem{.id = "", .type = "REDACTED"}},
      std::nullopt, {});
  Harness harness({ok(page)});
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].row_id, "PVTI_1");
  EXPECT_EQ((*rows)[1].row_id, "PVTI_4");
  EXPECT_TRUE((*rows)[0].fields.empty());
  EXPECT_EQ(harness.source.hidden_items(), 2u);
}

TEST(GitHubProjectSource, FurtherPagesOfValuesAndListsAreFetched) {
  FakeItem item{
      .id = "PVTI_1",
      .values = {test::list_value("ProjectV2ItemFieldLabelValue", "Labels",
                                  "labels", "name", {"a", "b"}, true)},
      .more_values = true};
  const std::string values_page =
      R"({"data":{"node":{"fieldValues":{"nodes":[)" +
      test::text_value("Title", "T") +
      R"(],"pageInfo":{"hasNextPage":false,"endCursor":null}}}}})";
  const std::string labels_page =
      R"({"data":{"node":{"fieldValueByName":{"labels":{"nodes":[{"name":"c"}],"pageInfo":{"hasNextPage":false,"endCursor":null}}}}}})";
  Harness harness({ok(test::items_page({item}, std::nullopt, {})),
                   ok(values_page), ok(labels_page)});
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ((*rows)[0].fields,
            (ingest::CellMap{{"Labels", "a, b, c"}, {"Title", "T"}}));
  ASSERT_EQ(harness.transport.requests.size(), 3u);
  const auto& requests = harness.transport.requests;
  EXPECT_NE(requests[1].body.find(R"("item":"PVTI_1","after":"values-more")"),
            std::string::npos);
  EXPECT_NE(requests[2].body.find(
                R"("item":"PVTI_1","field":"Labels","after":"list-more")"),
            std::string::npos);
}

TEST(GitHubProjectSource, PagesFollowTheCursorAndKeepTheOrder) {
  Harness harness(
      {ok(test::items_page({FakeItem{.id = "PVTI_1"}}, "c1", {"Title"})),
       ok(test::items_page({FakeItem{.id = "PVTI_2"}}, "c2", {})),
       ok(test::items_page({FakeItem{.id = "PVTI_3"}}, std::nullopt, {}))});
  auto rows = harness.source.fetch_rows("octo", "12");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].row_id, "PVTI_3");
  const auto& requests = harness.transport.requests;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].url, "https://api.github.com/graphql");
  EXPECT_NE(requests[0].body.find(
                R"("owner":"octo","number":12,"after":null,"withFields":true)"),
            std::string::npos);
  EXPECT_NE(requests[2].body.find(R"("after":"c2","withFields":false)"),
            std::string::npos);
  EXPECT_NE(requests[0].body.find("items(first: 100, after: $after)"),
            std::string::npos);
}

struct ErrorCase {
  std::string_view name;
  std::vector<Answer> answers;
  ingest::SourceError expected;  // Transport: a part of the message
  std::size_t requests;
  std::size_t sleeps;
};

TEST(GitHubProjectSource, ErrorsMapToSourceErrors) {
  const std::string not_found =
      R"({"data":{"repositoryOwner":{"projectV2":null}},"errors":[{"type":"NOT_FOUND","path":["repositoryOwner","projectV2"],"message":"Could not resolve to a ProjectV2 with the number 9."}]})";
  const std::string scopes =
      R"({"errors":[{"type":"INSUFFICIENT_SCOPES","message":"Your token has not been granted the required scopes to execute this query."}]})";
  const std::string forbidden =
      R"({"data":null,"errors":[{"type":"FORBIDDEN","message":"Resource not accessible by integration"}]})";
  const ErrorCase cases[] = {
      {"401",
       {status(401, R"({"message": "Bad credentials"})")},
       ingest::Unauthorized{},
       1,
       0},
      {"403 without a limit",
       {status(403, R"({"message":"SSO"})")},
       ingest::Unauthorized{},
       1,
       0},
      {"insufficient scopes", {ok(scopes)}, ingest::Unauthorized{}, 1, 0},
      {"forbidden", {ok(forbidden)}, ingest::Unauthorized{}, 1, 0},
      {"no such project", {ok(not_found)}, ingest::NotFound{}, 1, 0},
      {"no such owner",
       {ok(R"({"data":{"repositoryOwner":null}})")},
       ingest::NotFound{},
       1,
       0},
      {"other GraphQL error",
       {ok(R"({"errors":[{"type":"MAX_NODE_LIMIT_EXCEEDED","message":"too many nodes"}]})")},
       ingest::Transport{"with: too many nodes"},
       1,
       0},
      {"5xx thrice",
       {status(502, R"({"message":"Server Error"})")},
       ingest::Transport{"HTTP 502: Server Error (3 attempts at page 1)"},
       3,
       2},
      {"no connection thrice",
       {std::unexpected(HttpFailure{"Failed to connect to api.github.com"})},
       ingest::Transport{"Failed to connect to api.github.com (3 attempts"},
       3,
       2},
      {"other status",
       {status(404, R"({"message":"Not Found"})")},
       ingest::Transport{"HTTP 404 for page 1: Not Found"},
       1,
       0},
      {"truncated body",
       {ok(R"({"data":{"repositoryOwner":{"proj)")},
       ingest::Transport{"expected a JSON object in the answer to page 1"},
       1,
       0},
      {"no data",
       {ok(R"({"message":"hm"})")},
       ingest::Transport{"expected a member \"data\" at the top level"},
       1,
       0},
      {"wrong type deep inside",
       {ok(R"({"data":{"repositoryOwner":{"projectV2":{"items":{"nodes":[],"pageInfo":{"hasNextPage":"no"}}}}}})")},
       ingest::Transport{"expected a boolean at "
                         "data.repositoryOwner.projectV2.items.pageInfo."
                         "hasNextPage in the answer to page 1"},
       1,
       0},
      {"value without its field",
       {ok(one_item(
           {R"({"__typename":"ProjectV2ItemFieldTextValue","text":"x"})"}))},
       ingest::Transport{"expected a member \"field\" at "
                         "data.repositoryOwner.projectV2.items.nodes[0]."
                         "fieldValues.nodes[0]"},
       1,
       0},
      {"token echoed by the transport",
       {std::unexpected(
           HttpFailure{"proxy said: bearer " + std::string(TOKEN)})},
       ingest::Transport{"proxy said: bearer [token]"},
       3,
       2},
      {"token echoed by GitHub",
       {status(400, R"({"message":"bad header bearer )" + std::string(TOKEN) +
                        R"("})")},
       ingest::Transport{"HTTP 400 for page 1: bad header bearer [token]"},
       1,
       0},
      {"token echoed in a GraphQL error",
       {ok(R"({"errors":[{"type":"X","message":")" + std::string(TOKEN) +
           R"("}]})")},
       ingest::Transport{"with: [token]"},
       1,
       0},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.answers);
    auto rows = harness.source.fetch_rows("octo", "9");
    ASSERT_FALSE(rows.has_value());
    const std::string text = ingest::debug_text(rows.error());
    EXPECT_EQ(text.find(TOKEN), std::string::npos) << text;
    if (const auto* expected = std::get_if<ingest::Transport>(&c.expected)) {
      const auto* actual = std::get_if<ingest::Transport>(&rows.error());
      ASSERT_NE(actual, nullptr) << text;
      EXPECT_NE(actual->message.find(expected->message), std::string::npos)
          << text;
      EXPECT_TRUE(actual->message.starts_with("GitHub project octo/9: "))
          << text;
    } else {
      EXPECT_EQ(rows.error(), c.expected);
    }
    EXPECT_EQ(harness.transport.requests.size(), c.requests);
    EXPECT_EQ(harness.sleeps.size(), c.sleeps);
  }
}

TEST(GitHubProjectSource, BackoffGrowsWithJitterAndThenSucceeds) {
  Harness harness({status(503, ""), status(500, ""), ok(EMPTY_PAGE)});
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(harness.sleeps.size(), 2u);
  EXPECT_GE(harness.sleeps[0], milliseconds(500));
  EXPECT_LT(harness.sleeps[0], milliseconds(1000));
  EXPECT_GE(harness.sleeps[1], milliseconds(1000));
  EXPECT_LT(harness.sleeps[1], milliseconds(1500));
}

TEST(GitHubProjectSource, RateLimitsAreWaitedOutWithinTheBound) {
  const auto reset_in = [](seconds wait) {
    return std::to_string(std::chrono::system_clock::to_time_t(NOW + wait));
  };
  const std::string limited =
      R"({"errors":[{"type":"RATE_LIMITED","message":"API rate limit exceeded"}]})";
  const struct {
    std::string_view name;
    Answer limit;
    milliseconds wait;
  } cases[] = {
      {"403 retry-after", status(403, "{}", {{"retry-after", "30"}}),
       seconds(30)},
      {"429 retry-after", status(429, "{}", {{"retry-after", "1"}}),
       seconds(1)},
      {"403 remaining 0",
       status(403, "{}",
              {{"x-ratelimit-remaining", "0"},
               {"x-ratelimit-reset", reset_in(seconds(12))}}),
       seconds(12)},
      {"GraphQL RATE_LIMITED with reset",
       ok(limited, {{"x-ratelimit-remaining", "0"},
                    {"x-ratelimit-reset", reset_in(seconds(5))}}),
       seconds(5)},
      {"GraphQL RATE_LIMIT without headers",
       ok(R"({"errors":[{"type":"RATE_LIMIT","message":"slow down"}]})"),
       seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness({c.limit, ok(EMPTY_PAGE)});
    auto rows = harness.source.fetch_rows("octo", "1");
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(harness.sleeps, std::vector<milliseconds>{c.wait});
  }
}

TEST(GitHubProjectSource, LongRateLimitSaysUntilWhen) {
  const std::string reset = std::to_string(
      std::chrono::system_clock::to_time_t(NOW + std::chrono::hours(2)));
  Harness harness(
      {status(403, R"({"message":"API rate limit exceeded"})",
              {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset}})});
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  // 1,800,000,000 s after the epoch is 2027-01-15T08:00:00Z.
  EXPECT_EQ(
      rows.error(),
      ingest::SourceError(ingest::Transport{
          "GitHub project octo/1: GitHub's rate limit holds until "
          "2027-01-15T10:00:00Z, longer than this fetch may wait (60 s)"}));
  EXPECT_TRUE(harness.sleeps.empty());
}

// A server whose answers never end, or that names a wait past the clock's
// range, still gives a fetch that ends with a plain reason.
TEST(GitHubProjectSource, HostileAnswersEndTheFetch) {
  const std::string same_cursor =
      test::items_page({FakeItem{.id = "PVTI_1"}}, std::string("again"), {});
  Harness repeating({ok(same_cursor)});
  auto rows = repeating.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(),
            ingest::SourceError(ingest::Transport{
                "GitHub project octo/1: page 2 gives the cursor of the page "
                "before it, so the pages never end"}));

  Harness far({status(429, "{}", {{"retry-after", "10000000000"}})});
  rows = far.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  const auto& message = std::get<ingest::Transport>(rows.error()).message;
  // Clamped to about 31 years from now rather than wrapped around.
  EXPECT_TRUE(message.starts_with(
      "GitHub project octo/1: GitHub's rate limit holds until 20"))
      << message;
  EXPECT_TRUE(far.sleeps.empty());
}

// An id of the server's that holds the token is scrubbed from the message
// that names it.
TEST(GitHubProjectSource, TokenInAnIdOfTheServersIsScrubbed) {
  const FakeItem item{.id = "PVTI_" + std::string(TOKEN), .more_values = true};
  Harness harness({ok(test::items_page({item}, std::nullopt, {})),
                   status(404, R"({"message":"Not Found"})")});
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  const auto& message = std::get<ingest::Transport>(rows.error()).message;
  EXPECT_EQ(message.find(TOKEN), std::string::npos) << message;
  EXPECT_NE(message.find("PVTI_[token]"), std::string::npos) << message;
}

TEST(GitHubProjectSource, RefusesBeforeAnyRequest) {
  const struct {
    std::string_view endpoint;
    std::string_view number;
    ingest::SourceError expected;
  } cases[] = {
      {"https://api.github.com", "0", ingest::NotFound{}},
      {"https://api.github.com", "-3", ingest::NotFound{}},
      {"https://api.github.com", "+3", ingest::NotFound{}},
      {"https://api.github.com", "1.5", ingest::NotFound{}},
      {"https://api.github.com", "", ingest::NotFound{}},
      {"https://api.github.com", "project", ingest::NotFound{}},
      {"https://api.github.com", "99999999999", ingest::NotFound{}},
      {"http://ghe.example.com/api", "1",
       ingest::Transport{"GitHub project octo/1: refusing plain HTTP to "
                         "ghe.example.com: the token would travel in the "
                         "clear; use an https:// endpoint"}},
      {"http://127.0.0.1.example.com", "1",
       ingest::Transport{"GitHub project octo/1: refusing plain HTTP to "
                         "127.0.0.1.example.com: the token would travel in "
                         "the clear; use an https:// endpoint"}},
      {"http://user:pw@10.0.0.1:80", "1",
       ingest::Transport{"GitHub project octo/1: refusing plain HTTP to "
                         "10.0.0.1: the token would travel in the clear; use "
                         "an https:// endpoint"}},
      {"ftp://api.github.com", "1",
       ingest::Transport{"GitHub project octo/1: the endpoint "
                         "ftp://api.github.com is not an https:// URL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " " + std::string(c.number));
    Harness harness({ok(EMPTY_PAGE)}, std::string(c.endpoint));
    auto rows = harness.source.fetch_rows("octo", c.number);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), c.expected);
    EXPECT_TRUE(harness.transport.requests.empty());
  }
  for (const std::string_view loopback :
       {"http://127.0.0.1:8080", "http://127.3.2.1", "http://localhost:1/api/",
        "http://[::1]:9"}) {
    SCOPED_TRACE(loopback);
    Harness harness({ok(EMPTY_PAGE)}, std::string(loopback));
    EXPECT_TRUE(harness.source.fetch_rows("octo", "1").has_value());
    ASSERT_EQ(harness.transport.requests.size(), 1u);
    EXPECT_TRUE(harness.transport.requests[0].url.ends_with("/graphql"));
    EXPECT_FALSE(harness.transport.requests[0].url.ends_with("//graphql"));
  }
}

TEST(GitHubProjectSource, TokensOfAnyLengthAreScrubbed) {
  // A one-letter token also occurs in the placeholder that replaces it.
  for (const std::string token : {"t", "ke", "secret"}) {
    SCOPED_TRACE(token);
    ScriptedTransport transport(
        {std::unexpected(HttpFailure{"echo " + token + " and " + token})});
    GitHubProjectSource source(transport, {.token = token,
                                           .sleep = [](milliseconds) {},
                                           .now = [] { return NOW; }});
    auto rows = source.fetch_rows("octo", "1");
    ASSERT_FALSE(rows.has_value());
    const auto& message = std::get<ingest::Transport>(rows.error()).message;
    EXPECT_TRUE(message.starts_with(
        "GitHub project octo/1: echo [token] and [token] (3 attempts"))
        << message;
  }
}

TEST(GitHubProjectSource, OtherOperationsAreRefused) {
  Harness harness({ok(EMPTY_PAGE)});
  ingest::RowSource& source = harness.source;
  EXPECT_EQ(source.extra_operation_1("a", "b").error(),
            ingest::unsupported_operation(PROJECT_SOURCE_NAME));
  EXPECT_EQ(source.extra_operation_5("a", "b").error(),
            ingest::unsupported_operation(PROJECT_SOURCE_NAME));
  EXPECT_TRUE(harness.transport.requests.empty());
}

}  // namespace
}  // namespace service::sync::github_projects
