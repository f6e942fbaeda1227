// The GitHub source's logic against a scripted transport: cells, pages,
// the fields it asks, error mapping, retries, rate limits, the deadline and
// reads by id, without sleeping or sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <span>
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
// The fixed start of the harness clock, 2027-01-15T08:00:00Z. The dates and reset times in the
// tables below are measured from it.
const auto NOW = std::chrono::system_clock::from_time_t(1'800'000'000);

using Answer = std::expected<HttpResponse, HttpFailure>;
using Script = std::function<Answer(const test::FakeRequest&, std::size_t)>;

HttpResponse ok(std::string body, std::vector<HttpHeader> headers = {}) {
  return {
      .status = 200, .headers = std::move(headers), .body = std::move(body)};
}
HttpResponse status(long code, std::string body,
                    std::vector<HttpHeader> headers = {}) {
  return {
      .status = code, .headers = std::move(headers), .body = std::move(body)};
}

// Answers in order, the last one again and again.
Script in_order(std::vector<Answer> answers) {
  // Needs at least one answer. With two of them, requests 0, 1 and 2 get answers 0, 1 and 1, so a
  // single failing answer stands for a server that keeps failing.
  return [answers = std::move(answers)](const test::FakeRequest&,
                                        std::size_t index) {
    return answers[std::min(index, answers.size() - 1)];
  };
}

// The fake GitHub's board, answered without a socket.
Script served(test::FakeHandler handler) {
  // Turns the fake server's reply into what the transport would return, header by header since the
  // two have their own header types. It gives only answers, never a connection failure; tests that
  // need one script it with `std::unexpected`.
  return [handler = std::move(handler)](const test::FakeRequest& request,
                                        std::size_t index) -> Answer {
    test::FakeReply reply = handler(request, index);
    HttpResponse response{.status = reply.status, .body = reply.body};
    for (auto& [name, value] : reply.headers) {
      response.headers.push_back({name, value});
    }
    return response;
  };
}

// Stands in for libcurl: it keeps each request both as sent and as parsed, then lets the script
// answer. Tests look at `requests` for the raw body, URL and timeout, and at `parsed` for what the
// query asks.
class ScriptedTransport final : public HttpTransport {
 public:
  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}
  Answer post(const HttpRequest& request) override {
    // Recorded before `on_post` runs, since hooks read the current request's timeout from
    // `requests.back()`. It also makes the script's index, the size less one, start at 0.
    requests.push_back(request);
    test::FakeRequest parsed = test::parse_request(request.body);
    // `parse_request` is given only the body, so what travels in the headers is filled in here.
    for (const HttpHeader& header : request.headers) {
      if (header.name == "Authorization") parsed.authorization = header.value;
      if (header.name == "User-Agent") parsed.user_agent = header.value;
    }
    parsed_.push_back(parsed);
    // Runs before the answer is returned, so a hook that moves the clock models the time the
    // request took.
    if (on_post) on_post();
    return script_(parsed, requests.size() - 1);
  }
  const std::vector<test::FakeRequest>& parsed() const { return parsed_; }
  std::vector<HttpRequest> requests;
  // Empty unless a test sets it, which it can do after the harness is built.
  std::function<void()> on_post;

 private:
  Script script_;
  std::vector<test::FakeRequest> parsed_;
};

// Ties a source to the scripted transport and to a clock that moves only when the source sleeps or
// a test moves it. The options hold `this` and the source uses the harness's transport, so a
// harness must stay where it was built: a copy would go on using the clock of the first one.
struct Harness {
  explicit Harness(Script script, ProjectSourceOptions options = {})
      : transport(std::move(script)),
        source(transport, with_defaults(std::move(options))) {}
  // Token, sleep and time are replaced even when the test gave its own; the endpoint, the columns,
  // the deadline and the other limits pass through unchanged.
  ProjectSourceOptions with_defaults(ProjectSourceOptions options) {
    options.token = std::string(TOKEN);
    options.sleep = [this](milliseconds wait) {
      // Each wait is recorded and also moves the clock, so the source finds that a limit has
      // passed or that its deadline is nearer, as it would after a real sleep.
      sleeps.push_back(wait);
      clock += wait;
    };
    options.now = [this] { return NOW + clock; };
    return options;
  }
  ScriptedTransport transport;
  std::vector<milliseconds> sleeps;
  milliseconds clock{0};
  // Declared last, because members are built in this order and the source's callbacks use the
  // sleeps and the clock.
  GitHubProjectSource source;
};

test::FakeHandler board(std::vector<FakeItem> items,
                        std::vector<std::string> fields = {},
                        std::size_t page_size = 100) {
  return test::board(std::move(items), page_size, std::move(fields),
                     std::string(TOKEN));
}

// Together with `EMPTY_PAGE`, the two answers a whole read of an empty project needs: first the
// fields, then one page without a next cursor.
const std::string NO_FIELDS = test::fields_page({}, {});
const std::string EMPTY_PAGE = test::items_page({}, std::nullopt, {});

TEST(GitHubProjectSource, CellsOfEveryFieldType) {
  // One value of each kind, and four that hold nothing: a null number, a null milestone, an empty
  // list and a null text. The empty ones must leave no cell at all rather than an empty one.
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
  };
  // In the names given to the fake, "::" separates a field's name from its type. These two types
  // have no cells, so the source must name the fields as unreadable instead of dropping them in
  // silence or failing.
  Harness harness(served(
      board({FakeItem{.id = "PVTI_1", .values = values}},
            {"Sub-issues progress::SUB_ISSUES_PROGRESS", "Future::NEW_KIND"})));
  auto fetched = harness.source.fetch_project("octo", "7");
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  ASSERT_EQ(fetched->rows.size(), 1u);
  EXPECT_EQ(fetched->rows[0].row_id, "PVTI_1");
  // The values that need a rule: "3.0" loses its fraction, a select adds a second cell with its
  // colour, list entries are joined by a comma and a space, and reviewers mix a user's login with
  // a team's slug.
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
  EXPECT_EQ(fetched->rows[0].fields, expected);
  EXPECT_EQ(fetched->unreadable_fields,
            (std::vector<std::string>{"Sub-issues progress", "Future"}));
  // The colour cell reaches the recipient through the palette.
  const auto mapped = ingest::map_rows(fetched->rows);
  ASSERT_EQ(mapped.recipients.size(), 1u);
  EXPECT_EQ(mapped.recipients[0].purpose_color, "#4a7cff");
}

// Only the wanted fields are asked, by variable; list kinds only when
// wanted, and then by themselves.
TEST(GitHubProjectSource, AsksOnlyTheWantedFieldsByVariable) {
  // The quotes, the bracket and the brace would break the query if the name were written into it.
  const std::string odd_name = R"(Vision "Rx" - OD })";
  // `Purpose_color` is no field of this board but the colour of Purpose, so wanting it means
  // asking Purpose. "Tracks" is not on the board and is not asked. Notes and Labels are there but
  // not wanted.
  Harness harness(
      served(board({FakeItem{
          .id = "PVTI_1",
          .values = {test::text_value("Title", "Ada"),
                     test::text_value(odd_name, "-0.75"),
                     test::text_value("Notes", "not wanted"),
                     test::select_value("Purpose", "Glasses", "BLUE"),
                     test::list_value("ProjectV2ItemFieldLabelValue", "Labels",
                                      "labels", "name", {"vip"})}}})),
      {.columns = {"Title", odd_name, "Purpose_color", "Tracks"}});
  auto fetched = harness.source.fetch_project("octo", "1");
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  // Asking Purpose for its colour brings its name as well, so both cells are in the row.
  EXPECT_EQ(fetched->rows[0].fields,
            (ingest::CellMap{{"Title", "Ada"},
                             {odd_name, "-0.75"},
                             {"Purpose", "Glasses"},
                             {"Purpose_color", "BLUE"}}));
  const auto& parsed = harness.transport.parsed();
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].kind, test::FakeQuery::Fields);
  EXPECT_EQ(parsed[1].kind, test::FakeQuery::Items);
  // The position here is the number in the query: "Title" is f0, the odd name f1 and "Purpose" f2.
  EXPECT_EQ(parsed[1].fields,
            (std::vector<std::string>{"Title", odd_name, "Purpose"}));
  // The odd name must not occur in the query text, only in the variables, and no part for lists
  // may be there when no list is wanted.
  EXPECT_EQ(parsed[1].query.find("Vision"), std::string::npos);
  EXPECT_EQ(parsed[1].query.find("labels"), std::string::npos);
  EXPECT_NE(parsed[1].query.find("f1: fieldValueByName(name: $f1)"),
            std::string::npos);
}

TEST(GitHubProjectSource, NumbersAsTheBoardShowsThem) {
  // Whole numbers lose their fraction and a small exponent, so "1e3" becomes "1000". 12345678901
  // shows that they are not squeezed into 32 bits, "0.1" that no binary rounding shows, and a very
  // large value keeps an exponent.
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
    // The type is given with the name, so the field is known as a number whatever the value looks
    // like.
    Harness harness(served(board(
        {FakeItem{.id = "PVTI_1", .values = {test::number_value("N", c.json)}}},
        {"N::NUMBER"})));
    auto rows = harness.source.fetch_rows("octo", "1");
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ((*rows)[0].fields.at("N"), c.cell);
  }
}

TEST(GitHubProjectSource, ProjectsOwnColorFieldWinsOverTheOptionColor) {
  Harness harness(served(board(
      {FakeItem{.id = "PVTI_a",
                .values = {test::select_value("Purpose", "Glasses", "BLUE"),
                           test::text_value("Purpose_color", "RED")}},
       FakeItem{.id = "PVTI_b",
                .values = {test::select_value("Purpose", "Glasses", "BLUE")}}},
      {"Title", "Purpose", "Purpose_color"})));
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].fields.at("Purpose_color"), "RED");
  // The field decides, not the value: since the project has its own `Purpose_color`, an item that
  // leaves it blank gets no colour, although its option is BLUE.
  EXPECT_FALSE((*rows)[1].fields.contains("Purpose_color"));
}

TEST(GitHubProjectSource, ArchivedLeftOutRedactedCountedAndCostKept) {
  // Five items in pages of two are three pages. The archived item and the two redacted ones are
  // spread over them, so each page has something to leave out.
  Harness harness(served(
      board({FakeItem{.id = "PVTI_1", .updated_at = "2026-03-01T10:00:00Z"},
             FakeItem{.id = "PVTI_2", .archived = true},
             FakeItem{.id = "", .type = "REDACTED"},
             FakeItem{.id = "PVTI_4",
                      .type = "DRAFT_ISSUE",
                      .updated_at = "2026-03-02T11:30:00Z"},
             FakeItem{.id = "", .type = "REDACTED"}},
            {}, 2)));
  auto fetched = harness.source.fetch_project("octo", "1");
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  // Each row's update time beside it, and the id webhooks name the board by.
  EXPECT_EQ(fetched->project_id, "PVT_fake");
  // Must stay in step with the rows: items that are left out add no time here, or a row would get
  // its neighbour's.
  EXPECT_EQ(fetched->updated_at,
            (std::vector<std::string>{"2026-03-01T10:00:00Z",
                                      "2026-03-02T11:30:00Z"}));
  // A second read of the same source, so the counts below show whether they are kept for each read
  // or summed up.
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].row_id, "PVTI_1");
  EXPECT_EQ((*rows)[1].row_id, "PVTI_4");
  // Two, not four, after two reads: the count belongs to the last read. The archived item is not
  // among the hidden ones.
  EXPECT_EQ(harness.source.hidden_items(), 2u);
  // The fields and three pages, a point each, from the fake's 5,000
  // (after the first read's four).
  const ReadCost cost = harness.source.last_cost();
  // The cost of the last read alone, while `remaining` reflects both: 5,000 less four points twice
  // is 4,992.
  EXPECT_EQ(cost.requests, 4u);
  EXPECT_EQ(cost.points, 4);
  EXPECT_EQ(cost.remaining, 4992);
  EXPECT_EQ(cost.reset_at, NOW);
}

TEST(GitHubProjectSource, FurtherPagesOfListsAreFetched) {
  // The final `true` says that the list goes on after "b", so the page alone does not hold all the
  // labels.
  const FakeItem item{
      .id = "PVTI_1",
      .values = {test::list_value("ProjectV2ItemFieldLabelValue", "Labels",
                                  "labels", "name", {"a", "b"}, true)}};
  const std::string labels_page =
      R"({"data":{"node":{"fieldValueByName":{"labels":{"nodes":[{"name":"c"}],"pageInfo":{"hasNextPage":false,"endCursor":null}}}}}})";
  // The order of the answers follows the source: the fields, the page of items, then the rest of
  // the list of this one item.
  Harness harness(
      in_order({ok(test::fields_page({"Labels"}, {item})),
                ok(test::items_page({item}, std::nullopt, {"Labels"})),
                ok(labels_page)}));
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ((*rows)[0].fields, (ingest::CellMap{{"Labels", "a, b, c"}}));
  ASSERT_EQ(harness.transport.requests.size(), 3u);
  // The rest is asked by the item's id and the field's name, from the cursor the page gave for the
  // list, not from the cursor of the pages.
  EXPECT_NE(harness.transport.requests[2].body.find(
                R"("item":"PVTI_1","field":"Labels","after":"list-more")"),
            std::string::npos);
}

TEST(GitHubProjectSource, PagesFollowTheCursorAndKeepTheOrder) {
  // One item to a page, so request 0 asks the fields and requests 1 to 3 ask a page each.
  Harness harness(
      served(board({FakeItem{.id = "PVTI_1"}, FakeItem{.id = "PVTI_2"},
                    FakeItem{.id = "PVTI_3"}},
                   {"Title"}, 1)));
  auto rows = harness.source.fetch_rows("octo", "12");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].row_id, "PVTI_3");
  const auto& requests = harness.transport.requests;
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].url, "https://api.github.com/graphql");
  // The number was given as text but must be sent as a JSON number, and the first page with a null
  // cursor.
  EXPECT_NE(requests[1].body.find(R"("owner":"octo","number":12,"after":null)"),
            std::string::npos);
  EXPECT_NE(requests[3].body.find(R"("after":"cursor-2")"), std::string::npos);
  // The default bound on one request, when the deadline leaves more than that.
  EXPECT_EQ(requests[1].timeout, seconds(15));
}

struct ErrorCase {
  std::string_view name;
  std::vector<Answer> answers;   // after the fields' answer
  ingest::SourceError expected;  // Transport: a part of the message
  std::size_t requests;          // the fields' request included
  std::size_t sleeps;
};

// Failures through the whole source; `decide` has its own table.
TEST(GitHubProjectSource, ErrorsMapToSourceErrors) {
  // The order fixes the aliases used in the nodes below: f0 is "Title" and f1 is the number "N".
  const std::string fields = test::fields_page({"Title", "N::NUMBER"}, {});
  // Wraps the text of one or more nodes into a page that says it is the last, so a case has to
  // spell out only the item it is about.
  const auto page = [](std::string_view node) {
    return ok(
        R"({"data":{"repositoryOwner":{"projectV2":{"items":{"pageInfo":{"hasNextPage":false,"endCursor":null},"nodes":[)" +
        std::string(node) + "]}}}}}");
  };
  // The last two numbers show what is retried. A 5xx is tried three times with two sleeps, which
  // with the fields' request makes four; a transport failure on the fields themselves makes three.
  // An answer that arrives but is malformed, contradictory or holds the token ends the read at
  // once, without a sleep.
  const ErrorCase cases[] = {
      {"no such project",
       {ok(R"({"data":{"repositoryOwner":{"projectV2":null}},"errors":[{"type":"NOT_FOUND","path":["repositoryOwner","projectV2"],"message":"Could not resolve to a ProjectV2 with the number 9."}]})")},
       ingest::NotFound{},
       1,
       0},
      {"5xx thrice",
       {ok(fields), status(502, R"({"message":"Server Error"})")},
       ingest::Transport{"HTTP 502: Server Error (3 attempts at page 1)"},
       4,
       2},
      {"a null item",
       {ok(fields), page("null")},
       ingest::Transport{"expected an object at "
                         "data.repositoryOwner.projectV2.items.nodes[0]"},
       2,
       0},
      {"a value of another kind than its field's",
       {ok(fields),
        page(
            R"({"id":"I","type":"ISSUE","isArchived":false,"updatedAt":"2026-01-01T00:00:00Z","f0":{"__typename":"ProjectV2ItemFieldTextValue","text":"x"},"f1":{"__typename":"SomeFutureValue","field":{"name":"N"}}})")},
       ingest::Transport{"expected a ProjectV2ItemFieldNumberValue for field "
                         "\"N\" at data.repositoryOwner.projectV2.items."
                         "nodes[0].f1"},
       2,
       0},
      {"an item without its update time",
       {ok(fields),
        page(R"({"id":"I","type":"ISSUE","isArchived":false,"f0":null})")},
       ingest::Transport{"expected a member \"updatedAt\" at "
                         "data.repositoryOwner.projectV2.items.nodes[0]"},
       2,
       0},
      {"a wanted value left out",
       {ok(fields),
        page(
            R"({"id":"I","type":"ISSUE","isArchived":false,"updatedAt":"2026-01-01T00:00:00Z"})")},
       ingest::Transport{"expected a member \"f0\" at "
                         "data.repositoryOwner.projectV2.items.nodes[0]"},
       2,
       0},
      {"the token in an item",
       {ok(fields),
        page(
            R"({"id":"PVTI_)" + std::string(TOKEN) +
            R"(","type":"ISSUE","isArchived":false,"updatedAt":"2026-01-01T00:00:00Z","f0":null,"f1":null})")},
       ingest::Transport{"the answer to page 1 holds the token"},
       2,
       0},
      // Escaped in the JSON, the token passes a look at the raw bytes.
      {"the token escaped in an item",
       {ok(fields),
        page(
            R"({"id":"PVTI_\u0067hp_s3cretTOKENvalue","type":"ISSUE","isArchived":false,"updatedAt":"2026-01-01T00:00:00Z","f0":null,"f1":null})")},
       ingest::Transport{"an item holds the token"},
       2,
       0},
      {"the token escaped in the name of a field without cells",
       {ok(R"({"data":{"repositoryOwner":{"projectV2":{"id":"PVT_fake","fields":{"nodes":[{"name":"\u0067hp_s3cretTOKENvalue","dataType":"SUB_ISSUES_PROGRESS"}]},"items":{"totalCount":0}}}}})")},
       ingest::Transport{"a field's name holds the token"},
       1,
       0},
      {"an item listed twice",
       {ok(fields),
        page(
            R"({"id":"I","type":"ISSUE","isArchived":false,"updatedAt":"2026-01-01T00:00:00Z","f0":null,"f1":null},{"id":"I","type":"ISSUE","isArchived":false,"updatedAt":"2026-01-01T00:00:00Z","f0":null,"f1":null})")},
       ingest::Transport{"the pages list the item I more than once"},
       2,
       0},
      {"token echoed by the transport",
       {std::unexpected(
           HttpFailure{"proxy said: bearer " + std::string(TOKEN)})},
       ingest::Transport{
           "proxy said: bearer [token] (3 attempts at the project's fields)"},
       3,
       2},
      {"control and bidi characters from the server",
       {ok(R"({"errors":[{"type":"X","message":"a\nforged line\u001b[2J\u202e!"}]})")},
       ingest::Transport{R"(with: a\x0aforged line\x1b[2J\u{202e}!)"},
       1,
       0},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(in_order(c.answers));
    auto rows = harness.source.fetch_rows("octo", "9");
    ASSERT_FALSE(rows.has_value());
    const std::string text = ingest::debug_text(rows.error());
    // Checked for each case, not only for those about the token, and on the text that would be
    // logged.
    EXPECT_EQ(text.find(TOKEN), std::string::npos) << text;
    if (const auto* expected = std::get_if<ingest::Transport>(&c.expected)) {
      const auto* actual = std::get_if<ingest::Transport>(&rows.error());
      ASSERT_NE(actual, nullptr) << text;
      // Compared as a part, so a case can leave out the rest of the message; the beginning, which
      // names the project, is checked on its own below.
      EXPECT_NE(actual->message.find(expected->message), std::string::npos)
          << actual->message;
      EXPECT_TRUE(actual->message.starts_with("GitHub project octo/9: "))
          << text;
    } else {
      EXPECT_EQ(rows.error(), c.expected);
    }
    EXPECT_EQ(harness.transport.requests.size(), c.requests);
    EXPECT_EQ(harness.sleeps.size(), c.sleeps);
  }
}

TEST(GitHubProjectSource, LongMessagesAreCut) {
  // The server's message is over a million letters long and must not reach the error, or the logs,
  // in full.
  Harness harness(in_order({status(
      400, R"({"message":")" + std::string(1'000'053, 'x') + R"("})")}));
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  const auto& message = std::get<ingest::Transport>(rows.error()).message;
  // The bound is on the whole message: the project in front, the status and the ellipsis count
  // too.
  EXPECT_LE(message.size(), 410u);
  EXPECT_TRUE(message.ends_with("xxx…")) << message;
}

TEST(GitHubProjectSource, BackoffGrowsWithJitterAndThenSucceeds) {
  // Two different 5xx answers and then a working read, so the same query has to be repeated until
  // it succeeds.
  Harness harness(in_order(
      {status(503, ""), status(500, ""), ok(NO_FIELDS), ok(EMPTY_PAGE)}));
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(harness.sleeps.size(), 2u);
  // Checked as ranges since the jitter is random: the first wait lies between 0.5 and 1 s, the
  // second between 1 and 1.5 s. The ranges do not overlap, so the second wait is always the
  // longer.
  EXPECT_GE(harness.sleeps[0], milliseconds(500));
  EXPECT_LT(harness.sleeps[0], milliseconds(1000));
  EXPECT_GE(harness.sleeps[1], milliseconds(1000));
  EXPECT_LT(harness.sleeps[1], milliseconds(1500));
  // What the read cost counts every request sent, retries included.
  EXPECT_EQ(harness.source.last_cost().requests, 4u);
}

TEST(GitHubProjectSource, RateLimitsAreWaitedOutWithinTheBound) {
  // Gives a time as the reset header has it, in whole seconds since the epoch.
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
      {"403 retry-after as an HTTP date",
       status(403, "{}", {{"retry-after", "Fri, 15 Jan 2027 08:00:20 GMT"}}),
       seconds(20)},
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
    // The limit hits the first request, the one for the fields, which has to be repeated after the
    // wait before the page is asked.
    Harness harness(in_order({c.limit, ok(NO_FIELDS), ok(EMPTY_PAGE)}));
    auto rows = harness.source.fetch_rows("octo", "1");
    ASSERT_TRUE(rows.has_value()) << rows.error();
    // Compared exactly: unlike the backoff, a wait for a limit has no jitter here, and the clock
    // stands still between sleeps. A date of 08:00:20 against a start at 08:00:00 gives just 20 s,
    // and a limit without headers 60 s.
    EXPECT_EQ(harness.sleeps, std::vector<milliseconds>{c.wait});
  }
}

// 1,800,000,000 s after the epoch is 2027-01-15T08:00:00Z.
TEST(GitHubProjectSource, LongRateLimitSaysUntilWhen) {
  const std::string reset = std::to_string(
      std::chrono::system_clock::to_time_t(NOW + std::chrono::hours(2)));
  // Three ways to give up. Two hours is over the 60 s bound. 59 s is within that bound but beyond
  // the deadline of 20 s. One second is waited out three times, which brings the clock to
  // 08:00:03, so the fourth limit holds until 08:00:04.
  const struct {
    std::string_view name;
    Answer limit;
    ProjectSourceOptions options;
    std::string_view expected;
    std::size_t sleeps;
  } cases[] = {
      {"longer than the bound",
       status(403, R"({"message":"API rate limit exceeded"})",
              {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset}}),
       {},
       "GitHub's rate limit holds until 2027-01-15T10:00:00Z, longer than "
       "this fetch may wait (60 s)",
       0},
      {"past the deadline",
       status(429, "{}", {{"retry-after", "59"}}),
       {.deadline = seconds(20)},
       "GitHub's rate limit holds until 2027-01-15T08:00:59Z, past the "
       "read's deadline (20 s, before any item)",
       0},
      {"short, again and again",
       status(429, "{}", {{"retry-after", "1"}}),
       {},
       "GitHub's rate limit holds until 2027-01-15T08:00:04Z, still, after 3 "
       "waits for it",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(in_order({c.limit}), c.options);
    auto rows = harness.source.fetch_rows("octo", "1");
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(),
              ingest::SourceError(ingest::Transport{"GitHub project octo/1: " +
                                                    std::string(c.expected)}));
    // No sleep when the wait could not help: the source refuses before it starts to wait, not
    // after.
    EXPECT_EQ(harness.sleeps.size(), c.sleeps);
  }
}

// Points that run out part-way: the next page waits for a reset within the
// bound, or the read fails at once saying until when.
TEST(GitHubProjectSource, PointsRunningOutWaitOrFailBeforeAsking) {
  const std::vector<FakeItem> items = {FakeItem{.id = "PVTI_1"},
                                       FakeItem{.id = "PVTI_2"},
                                       FakeItem{.id = "PVTI_3"}};
  // One item to a page makes four queries, but the points cover only the first two. The reset time
  // decides whether page 2 is worth waiting for.
  const struct {
    std::string_view name;
    std::string reset_at;
    bool succeeds;
    std::size_t requests;
  } cases[] = {
      {"reset in 40 s", "2027-01-15T08:00:40Z", true, 4},
      {"reset in two hours", "2027-01-15T10:00:00Z", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two points: the fields and the first page.
    Harness harness(
        served(test::board(items, 1, {}, std::string(TOKEN), 2, c.reset_at)));
    auto rows = harness.source.fetch_rows("octo", "1");
    // Checked before the two outcomes part. In the failing case it shows that page 2 was not asked
    // at all, since its cost was known beforehand.
    EXPECT_EQ(harness.transport.requests.size(), c.requests);
    if (c.succeeds) {
      ASSERT_TRUE(rows.has_value()) << rows.error();
      EXPECT_EQ(rows->size(), 3u);
      // One wait, right up to the reset and no longer; afterwards the read goes on from page 2
      // instead of starting again.
      EXPECT_EQ(harness.sleeps, std::vector<milliseconds>{seconds(40)});
      continue;
    }
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(),
              ingest::SourceError(ingest::Transport{
                  "GitHub project octo/1: GitHub's rate limit leaves 0 of the "
                  "1 points the next query costs until 2027-01-15T10:00:00Z "
                  "(at page 2, after 1 of 3 items)"}));
    EXPECT_TRUE(harness.sleeps.empty());
  }
}

TEST(GitHubProjectSource, MaxPointsRefusesBeforeAnyItem) {
  std::vector<FakeItem> items(250);
  // The ids must differ, because an item listed twice would end the read for another reason.
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].id = "PVTI_" + std::to_string(i);
  }
  // 250 items at 100 to a page are three pages, and the query for the fields is the fourth point,
  // one more than allowed.
  Harness harness(served(board(items)), {.max_points = 3});
  auto rows = harness.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), ingest::SourceError(ingest::Transport{
                              "GitHub project octo/1: reading its 250 items "
                              "would cost about 4 rate-limit points, more "
                              "than the 3 allowed"}));
  // The count comes with the fields, so the refusal costs that one request and no page.
  EXPECT_EQ(harness.transport.requests.size(), 1u);
  Harness enough(served(board(items)), {.max_points = 4});
  // The limit itself is still allowed: four points pass where four are needed.
  EXPECT_TRUE(enough.source.fetch_rows("octo", "1").has_value());

  // A count that says no items, then page after page: the limit still holds.
  Harness lying(
      [](const test::FakeRequest&, std::size_t index) -> Answer {
        if (index == 0) return ok(NO_FIELDS);
        const std::string n = std::to_string(index);
        // A fresh id and a fresh cursor for each page, so that neither the check for repeated
        // items nor the one for repeated cursors ends the read first.
        return ok(test::items_page({FakeItem{.id = "PVTI_" + n}}, "c" + n, {}));
      },
      {.max_points = 3});
  rows = lying.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(),
            ingest::SourceError(ingest::Transport{
                "GitHub project octo/1: page 3 would bring the read's cost "
                "to 4 rate-limit points, more than the 3 allowed (its count "
                "said 0 items)"}));
  // The fields and two pages use up the three points, so page 3 is refused before it is asked.
  EXPECT_EQ(lying.transport.requests.size(), 3u);
}

// A server answering each page after 50 s with a new cursor, and one that
// never answers: the deadline ends both, and each request is bounded by
// what is left of it.
TEST(GitHubProjectSource, TheDeadlineBoundsTheWholeRead) {
  std::size_t page = 0;
  Harness slow(
      [&](const test::FakeRequest& request, std::size_t) -> Answer {
        if (request.kind == test::FakeQuery::Fields) {
          // The 300 items serve only for the count in the answer, which the message repeats as "3
          // of 300".
          return ok(test::fields_page({}, std::vector<FakeItem>(300)));
        }
        const std::string n = std::to_string(++page);
        return ok(test::items_page({FakeItem{.id = n}}, n, {}));
      },
      {.deadline = seconds(180)});
  // The answers arrive at 50, 100, 150 and 200 s. The last is page 3, asked at 150 s, before the
  // deadline of 180 s; page 4 would come after it and is not asked.
  slow.transport.on_post = [&] { slow.clock += seconds(50); };
  auto rows = slow.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), ingest::SourceError(ingest::Transport{
                              "GitHub project octo/1: the read's deadline "
                              "(180 s) passed at page 4, after 3 of 300 "
                              "items, asking page 4"}));
  ASSERT_EQ(slow.transport.requests.size(), 4u);
  // With 30 s left when page 3 was asked, the usual 15 s still apply.
  EXPECT_EQ(slow.transport.requests[3].timeout, seconds(15));

  // Silent: each attempt takes its whole timeout, the last one only what
  // is left of the deadline.
  Harness silent(in_order({std::unexpected(HttpFailure{"timed out"})}),
                 {.deadline = seconds(20)});
  // Relies on the transport recording the request before it calls the hook, so `back()` is the one
  // being answered.
  silent.transport.on_post = [&] {
    silent.clock += silent.transport.requests.back().timeout;
  };
  rows = silent.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  const auto& message = std::get<ingest::Transport>(rows.error()).message;
  EXPECT_TRUE(
      message.starts_with("GitHub project octo/1: the read's deadline "
                          "(20 s) passed"))
      << message;
  ASSERT_EQ(silent.transport.requests.size(), 2u);
  // The first attempt takes 15 of the 20 s and the backoff between 0.5 and 1 s, which leaves 4 to
  // 4.5 s for the second. The backoff is random, so the expected value is worked out from the
  // recorded sleep.
  EXPECT_EQ(silent.transport.requests[1].timeout,
            milliseconds(20'000 - 15'000) - silent.sleeps[0]);

  // By default a silent server ends the read within a minute: three
  // attempts of 15 s and their backoff.
  Harness by_default(in_order({std::unexpected(HttpFailure{"timed out"})}));
  by_default.transport.on_post = [&] {
    by_default.clock += by_default.transport.requests.back().timeout;
  };
  rows = by_default.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(std::get<ingest::Transport>(rows.error())
                .message.find("timed out (3 attempts at the project's fields)"),
            std::string::npos);
  // Three times 15 s and at most 1 and 1.5 s of backoff stay under 47.5 s, so the default deadline
  // plays no part here.
  EXPECT_LT(by_default.clock, seconds(60));
}

TEST(GitHubProjectSource, HostileAnswersEndTheFetch) {
  // Empty pages, so that no item comes twice.
  const std::string same_cursor =
      test::items_page({}, std::string("again"), {});
  // The last answer repeats, so page 2, asked with the cursor "again", gives "again" once more.
  // Without the check the read would go round until another limit stopped it.
  Harness repeating(in_order({ok(NO_FIELDS), ok(same_cursor)}));
  auto rows = repeating.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(),
            ingest::SourceError(ingest::Transport{
                "GitHub project octo/1: page 2 gives the cursor of the page "
                "before it, so the pages never end"}));

  // Further entries of a list that keep giving the cursor they were asked
  // with.
  const FakeItem item{
      .id = "PVTI_1",
      .values = {test::list_value("ProjectV2ItemFieldLabelValue", "Labels",
                                  "labels", "name", {"a"}, true)}};
  Harness endless_list(in_order(
      {ok(test::fields_page({"Labels"}, {item})),
       ok(test::items_page({item}, std::nullopt, {"Labels"})),
       ok(R"({"data":{"node":{"fieldValueByName":{"labels":{"nodes":[{"name":"b"}],"pageInfo":{"hasNextPage":true,"endCursor":"list-more"}}}}}})")}));
  rows = endless_list.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), ingest::SourceError(ingest::Transport{
                              "GitHub project octo/1: expected a new cursor at "
                              "data.node.fieldValueByName.labels.pageInfo"}));
  // The fields, the page and a single further request for the list: the repeated cursor is noticed
  // at the first answer that brings it.
  EXPECT_EQ(endless_list.transport.requests.size(), 3u);

  // A second page that brings the first one's item again, as cursors that
  // go round do.
  const FakeItem first{.id = "PVTI_1"};
  // The cursors look right here, "c1" and then none, so only the repeated id gives it away. The
  // count of 0 in the message comes from `NO_FIELDS`.
  Harness cycling(
      in_order({ok(NO_FIELDS), ok(test::items_page({first}, "c1", {})),
                ok(test::items_page({first}, std::nullopt, {}))}));
  rows = cycling.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(),
            ingest::SourceError(ingest::Transport{
                "GitHub project octo/1: the pages list the item PVTI_1 more "
                "than once (at page 2, after 2 of 0 items), so they are no "
                "one board's"}));

  // Ten billion seconds is about 317 years, more than a signed 64-bit count of nanoseconds can
  // hold, so adding it to the time unchecked could overflow into the past and look like a limit
  // already over.
  Harness far(in_order({status(429, "{}", {{"retry-after", "10000000000"}})}));
  rows = far.source.fetch_rows("octo", "1");
  ASSERT_FALSE(rows.has_value());
  const auto& message = std::get<ingest::Transport>(rows.error()).message;
  // Clamped to about 31 years from now rather than wrapped around.
  EXPECT_TRUE(message.starts_with(
      "GitHub project octo/1: GitHub's rate limit holds until 20"))
      << message;
  // Even clamped, the wait is far over the bound, so the source fails without sleeping.
  EXPECT_TRUE(far.sleeps.empty());
}

TEST(GitHubProjectSource, ItemsById) {
  const std::vector<FakeItem> items = {
      FakeItem{.id = "PVTI_a", .values = {test::text_value("Title", "Ada")}},
      FakeItem{.id = "PVTI_b",
               .values = {test::text_value("Title", "Bo")},
               .updated_at = "2026-05-05T05:05:05Z"},
      FakeItem{.id = "PVTI_old", .archived = true}};
  // Holds a repeated id, one that does not exist and one that is archived. With the 120 unknown
  // ones added below there are 125 ids, 124 of them distinct.
  std::vector<std::string> ids = {"PVTI_b", "PVTI_gone", "PVTI_a", "PVTI_b",
                                  "PVTI_old"};
  for (int i = 0; i < 120; ++i) ids.push_back("PVTI_x" + std::to_string(i));
  Harness harness(served(board(items, {"Title"})));
  auto fetched = harness.source.fetch_items("octo", "1", ids);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  ASSERT_EQ(fetched->rows.size(), 2u);
  // The rows follow the order of the ids asked, not that of the board, and the repeated "PVTI_b"
  // gives one row.
  EXPECT_EQ(fetched->rows[0].row_id, "PVTI_b");
  EXPECT_EQ(fetched->rows[1].fields, (ingest::CellMap{{"Title", "Ada"}}));
  // "PVTI_gone", the archived item and the 120 unknown ids. None of them fails the read, since the
  // other items are still good.
  ASSERT_EQ(fetched->missing_items.size(), 122u);
  EXPECT_EQ(fetched->missing_items[0], "PVTI_gone");
  EXPECT_EQ(fetched->missing_items[1], "PVTI_old");
  EXPECT_EQ(fetched->project_id, "PVT_fake");
  // In step with the rows: first the time of "PVTI_b", then the default time of "PVTI_a".
  EXPECT_EQ(fetched->updated_at,
            (std::vector<std::string>{"2026-05-05T05:05:05Z",
                                      "2026-01-01T00:00:00Z"}));
  // The fields, then 124 distinct ids in two queries.
  const auto& parsed = harness.transport.parsed();
  ASSERT_EQ(parsed.size(), 3u);
  // At most 100 ids go into one query, so the remaining 24 need a second. With the fields that
  // makes three queries and three points.
  EXPECT_EQ(parsed[1].ids.size(), 100u);
  EXPECT_EQ(parsed[2].ids.size(), 24u);
  EXPECT_EQ(fetched->cost.points, 3);

  // An item of another project is reported, not read.
  const std::string other =
      R"({"data":{"project":{"fields":{"nodes":[{"name":"Title","dataType":"TITLE"}]}},"nodes":[{"id":"PVTI_z","type":"ISSUE","isArchived":false,"updatedAt":"2026-01-01T00:00:00Z","project":{"id":"PVT_other"},"f0":null}]}})";
  Harness foreign(in_order({ok(test::fields_page({"Title"}, {})), ok(other)}));
  const std::vector<std::string> one = {"PVTI_z"};
  fetched = foreign.source.fetch_items("octo", "1", one);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_TRUE(fetched->rows.empty());
  EXPECT_EQ(fetched->missing_items, one);

  // An item of this project, but not the one asked for.
  const std::string another =
      R"({"data":{"project":{"fields":{"nodes":[{"name":"Title","dataType":"TITLE"}]}},"nodes":[{"id":"PVTI_y","type":"ISSUE","isArchived":false,"updatedAt":"2026-01-01T00:00:00Z","project":{"id":"PVT_fake"},"f0":null}]}})";
  // Unlike a missing item this is an error: taking the answer would put the cells of one item
  // under the id of another.
  Harness swapped(
      in_order({ok(test::fields_page({"Title"}, {})), ok(another)}));
  fetched = swapped.source.fetch_items("octo", "1", one);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(),
            ingest::SourceError(ingest::Transport{
                "GitHub project octo/1: expected the item PVTI_z at "
                "data.nodes[0] in the answer to ids 1 to 1"}));
}

// The source keeps the fields it learnt: a read by id then costs one query
// and one point, and an answer whose fields differ from the kept ones is
// asked again with the fields as they are.
TEST(GitHubProjectSource, ReadsByIdKeepTheFieldsTheyLearnt) {
  test::FakeBoard board(
      {FakeItem{.id = "PVTI_a", .values = {test::text_value("Title", "Ada")}}},
      100, {}, std::string(TOKEN));
  // The first fields query answers with the id of a project since made
  // anew; the board answers everything else.
  const test::FakeHandler served_board = board.handler();
  std::string old_project = test::fields_page({"Title"}, {});
  // Both ids are eight characters long, so the rest of the answer stays as it was.
  old_project.replace(old_project.find("PVT_fake"), 8, "PVT_gone");
  // The counter lives in the lambda, which is why it is `mutable`: only the first query for the
  // fields gets the old project, and later ones reach the board.
  Harness harness([&, fields = 0](const test::FakeRequest& request,
                                  std::size_t index) mutable -> Answer {
    if (request.kind == test::FakeQuery::Fields && fields++ == 0) {
      return ok(old_project);
    }
    return served(served_board)(request, index);
  });
  const std::vector<std::string> ids = {"PVTI_a"};
  // Names the queries sent since a given position, in order. "other" stands for the query that
  // reads a page of items.
  const auto kinds_since = [&](std::size_t first) {
    std::string out;
    const auto& parsed = harness.transport.parsed();
    for (std::size_t i = first; i < parsed.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += parsed[i].kind == test::FakeQuery::Fields  ? "fields"
             : parsed[i].kind == test::FakeQuery::Nodes ? "nodes"
                                                        : "other";
    }
    return out;
  };
  // The steps share one source and one board, so their order matters: each starts from the fields
  // the step before it left in the source.
  const struct {
    std::string_view name;
    std::function<void()> change;  // on GitHub, first
    bool whole;                    // a whole read rather than by id
    // "fields" also marks the step that asks for no ids, which the loop below relies on.
    std::string queries;
    long long points;
    ingest::CellMap cells;
  } steps[] = {
      {"no ids: the fields alone", [] {}, false, "fields", 1, {}},
      {"the kept id names no project now",
       [] {},
       false,
       "nodes fields nodes",
       3,
       {{"Title", "Ada"}}},
      {"the fields kept", [] {}, false, "nodes", 1, {{"Title", "Ada"}}},
      {"a field added",
       [&] {
         board.put({.id = "PVTI_a",
                    .values = {test::text_value("Title", "Ada"),
                               test::text_value("Purpose", "Reading")}});
       },
       false,
       "nodes nodes",
       2,
       {{"Title", "Ada"}, {"Purpose", "Reading"}}},
      {"a field of another type",
       [&] {
         board.set_fields({"Title", "Purpose::NUMBER"});
         board.put({.id = "PVTI_a",
                    .values = {test::text_value("Title", "Ada"),
                               test::number_value("Purpose", "3")}});
       },
       false,
       "nodes nodes",
       2,
       {{"Title", "Ada"}, {"Purpose", "3"}}},
      {"a field deleted",
       [&] { board.set_fields({"Title"}); },
       false,
       "nodes nodes",
       2,
       {{"Title", "Ada"}}},
      {"a whole read asks them afresh",
       [] {},
       true,
       "fields other",
       2,
       {{"Title", "Ada"}}},
      {"and a read by id after it keeps them",
       [] {},
       false,
       "nodes",
       1,
       {{"Title", "Ada"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Changed before the read and through a reference to the board, so the source can learn of it
    // only from the answers.
    step.change();
    // Taken before the read, so only the queries of this step are compared.
    const std::size_t first = harness.transport.parsed().size();
    auto read = step.whole ? harness.source.fetch_project("octo", "1")
                           : harness.source.fetch_items(
                                 "octo", "1",
                                 step.queries == "fields"
                                     ? std::span<const std::string>()
                                     : std::span<const std::string>(ids));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(kinds_since(first), step.queries);
    EXPECT_EQ(read->cost.points, step.points);
    // The step without ids asks nothing beyond the fields, so it cannot notice that the project is
    // gone and still gives the old id.
    EXPECT_EQ(read->project_id,
              step.queries == "fields" ? "PVT_gone" : "PVT_fake");
    if (step.queries != "fields") {
      ASSERT_EQ(read->rows.size(), 1u);
      EXPECT_EQ(read->rows[0].fields, step.cells);
    }
  }

  // Fields that change at every answer end the read rather than loop.
  Harness restless(served(board.handler()));
  // Learns the fields while the board is still quiet, so the next read starts with kept fields.
  // The hook is set only afterwards.
  ASSERT_TRUE(restless.source.fetch_items("octo", "1", {}).has_value());
  int round = 0;
  // Runs before each answer is built, so the answer carries a field that the query could not know
  // yet: F0, then F1 and so on.
  restless.transport.on_post = [&] {
    board.set_fields({"Title", "F" + std::to_string(round++)});
  };
  auto read = restless.source.fetch_items("octo", "1", ids);
  ASSERT_FALSE(read.has_value());
  // Four answers in a row with other fields are the end; a fifth attempt has no better chance and
  // would cost another point.
  EXPECT_EQ(read.error(),
            ingest::SourceError(ingest::Transport{
                "GitHub project octo/1: the project's fields changed at each "
                "of 4 answers to ids 1 to 1"}));
}

TEST(GitHubProjectSource, RefusesBeforeAnyRequest) {
  // Numbers with a sign, a fraction, no digits or too many name no project. Among the endpoints,
  // "127.0.0.1.example.com" only starts like a loopback address, so the whole host has to be
  // compared, and the user, password and port stay out of the message.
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
    // The script would answer a full read, so a source that did not refuse would succeed and fail
    // the test.
    Harness harness(in_order({ok(NO_FIELDS), ok(EMPTY_PAGE)}),
                    {.endpoint = std::string(c.endpoint)});
    auto rows = harness.source.fetch_rows("octo", c.number);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), c.expected);
    EXPECT_TRUE(harness.transport.requests.empty());
  }
  for (const std::string_view loopback :
       {"http://127.0.0.1:8080", "http://127.3.2.1", "http://localhost:1/api/",
        "http://[::1]:9"}) {
    SCOPED_TRACE(loopback);
    Harness harness(in_order({ok(NO_FIELDS), ok(EMPTY_PAGE)}),
                    {.endpoint = std::string(loopback)});
    EXPECT_TRUE(harness.source.fetch_rows("octo", "1").has_value());
    ASSERT_EQ(harness.transport.requests.size(), 2u);
    EXPECT_TRUE(harness.transport.requests[0].url.ends_with("/graphql"));
    // The second endpoint ends in a slash, which must not be doubled when the path is added.
    EXPECT_FALSE(harness.transport.requests[0].url.ends_with("//graphql"));
  }
}

TEST(GitHubProjectSource, TokensOfAnyLengthAreScrubbed) {
  // A one-letter token also occurs in the placeholder that replaces it
  // (the whole message is scrubbed, so it is a letter the message lacks).
  for (const std::string token : {"k", "ke", "secret"}) {
    SCOPED_TRACE(token);
    // Built without the harness, which would put its own token in place of this one.
    ScriptedTransport transport(in_order(
        {std::unexpected(HttpFailure{"echo " + token + " and " + token})}));
    // The clock stands still and the sleeps do nothing, so the three attempts run at once and no
    // deadline can cut them short.
    GitHubProjectSource source(transport, {.token = token,
                                           .sleep = [](milliseconds) {},
                                           .now = [] { return NOW; }});
    auto rows = source.fetch_rows("octo", "1");
    ASSERT_FALSE(rows.has_value());
    const auto& message = std::get<ingest::Transport>(rows.error()).message;
    // "k" and "ke" both occur in "[token]", so replacing them again in text already replaced would
    // garble the placeholder.
    EXPECT_TRUE(message.starts_with(
        "GitHub project octo/1: echo [token] and [token] (3 attempts"))
        << message;
  }
}

TEST(GitHubProjectSource, OtherOperationsAreRefused) {
  Harness harness(in_order({ok(EMPTY_PAGE)}));
  // Called through the interface, as by code that knows only that it has some row source.
  ingest::RowSource& source = harness.source;
  EXPECT_EQ(source.extra_operation_1("a", "b").error(),
            ingest::unsupported_operation(PROJECT_SOURCE_NAME));
  EXPECT_EQ(source.extra_operation_5("a", "b").error(),
            ingest::unsupported_operation(PROJECT_SOURCE_NAME));
  // The refusal is made locally; nothing is sent for an operation the source does not support.
  EXPECT_TRUE(harness.transport.requests.empty());
}

}  // namespace
}  // namespace service::sync::github_projects
