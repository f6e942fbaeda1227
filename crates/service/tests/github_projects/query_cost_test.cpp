// GitHub's published rule for a query's rate-limit cost, checked against the
// documentation's own example and then applied to every query the source
// sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_github.hpp"
#include "sync/github_projects.hpp"

namespace service::sync::github_projects {
namespace {

using test::FakeItem;

// A token no answer holds by chance (the source refuses answers that do).
constexpr std::string_view TOKEN = "ghp_q9Zx";

struct QueryCost {
  long long requests{0};
  long long points{0};
  long long nodes{0};  // GitHub refuses a query past 500,000
};

// Each connection (a field with `first` or `last`) costs the requests that
// fill it, each assumed to reach its limit: the product of the sizes of the
// connections around it. The sum over the query divided by 100 and rounded
// is the cost, at least 1. A limit given as a variable counts as 100.
QueryCost query_cost(std::string_view query) {
  std::vector<long long> sizes;  // of the open selections; 1 if no connection
  long long pending = 0;
  QueryCost cost;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '(') {
      const std::size_t close = query.find(')', i);
      const std::string_view arguments = query.substr(i, close - i);
      i = close;
      for (const std::string_view key : {"first:", "last:"}) {
        std::size_t at = arguments.find(key);
        if (at == std::string_view::npos) continue;
        at += key.size();
        while (arguments[at] == ' ') ++at;
        long long size = 100;
        std::from_chars(arguments.data() + at,
                        arguments.data() + arguments.size(), size);
        long long around = 1;
        for (const long long outer : sizes) around *= outer;
        cost.requests += around;
        cost.nodes += around * size;
        pending = size;
      }
    } else if (c == '{') {
      sizes.push_back(pending > 0 ? pending : 1);
      pending = 0;
    } else if (c == '}') {
      sizes.pop_back();
    }
  }
  cost.points = std::max(1LL, (cost.requests + 50) / 100);
  return cost;
}

TEST(QueryCost, TheDocumentationsExample) {
  const QueryCost cost = query_cost(R"(query {
  viewer {
    login
    repositories(first: 100) {
      edges { node { id
        issues(first: 50) {
          edges { node { id
            labels(first: 60) { edges { node { id name } } }
          } }
        }
      } }
    }
  }
})");
  EXPECT_EQ(cost.requests, 5101);
  EXPECT_EQ(cost.points, 51);
}

// Every query the source sends, as the fake board answers them.
class Recorder final : public HttpTransport {
 public:
  explicit Recorder(test::FakeHandler handler) : handler_(std::move(handler)) {}
  std::expected<HttpResponse, HttpFailure> post(
      const HttpRequest& request) override {
    test::FakeRequest parsed = test::parse_request(request.body);
    parsed.authorization = "bearer " + std::string(TOKEN);
    parsed.user_agent = "recorder";
    queries.push_back(parsed.query);
    const test::FakeReply reply = handler_(parsed, queries.size() - 1);
    return HttpResponse{.status = reply.status, .body = reply.body};
  }
  std::vector<std::string> queries;

 private:
  test::FakeHandler handler_;
};

TEST(QueryCost, EveryQueryOfTheSourceWithinItsBudget) {
  const std::vector<std::string> scalar_values = {
      test::text_value("Title", "T"), test::text_value("Notes", "n"),
      test::number_value("N", "1"), test::select_value("Purpose", "A", "RED")};
  // Lists that go on make the source ask their further entries, which the
  // fake does not serve; lists that end let the read end well.
  const auto lists_of = [](bool go_on) {
    const auto list = [&](std::string_view type, std::string_view field,
                          std::string_view key, std::string_view member) {
      return test::list_value(type, field, key, member, {"x"}, go_on);
    };
    return std::vector<std::string>{
        list("ProjectV2ItemFieldLabelValue", "Labels", "labels", "name"),
        list("ProjectV2ItemFieldUserValue", "Assignees", "users", "login"),
        list("ProjectV2ItemFieldReviewerValue", "Reviewers", "reviewers",
             "login"),
        list("ProjectV2ItemFieldPullRequestValue", "PRs", "pullRequests",
             "url")};
  };
  const struct {
    std::string_view name;
    std::vector<std::string> columns;
    long long most_points;  // of one query
    bool lists_go_on;
    bool read_whole;  // the read ends well, so its count is compared whole
  } cases[] = {
      {"scalar fields", {"Title", "Notes", "N", "Purpose"}, 1, true, true},
      {"one list field", {"Title", "Labels"}, 1, true, false},
      {"every field, four lists", {}, 4, true, false},
      {"one list field, lists that end", {"Title", "Labels"}, 1, false, true},
      {"every field, four lists that end", {}, 4, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lists = lists_of(c.lists_go_on);
    std::vector<FakeItem> items;
    for (int i = 0; i < 250; ++i) {
      FakeItem item{.id = "PVTI_" + std::to_string(i), .values = scalar_values};
      // A few items with lists that go on, so that further entries are asked.
      if (i % 100 == 0) {
        item.values.insert(item.values.end(), lists.begin(), lists.end());
      }
      items.push_back(std::move(item));
    }
    Recorder recorder(test::board(items, 100, {}, std::string(TOKEN)));
    GitHubProjectSource source(
        recorder, {.token = std::string(TOKEN), .columns = c.columns});
    auto rows = source.fetch_rows("octo", "1");
    // The source counts each query's points by the same rule.
    long long points = 0;
    for (const std::string& query : recorder.queries) {
      points += query_cost(query).points;
    }
    ASSERT_EQ(rows.has_value(), c.read_whole);
    if (rows) {
      EXPECT_EQ(source.last_cost().points, points);
    }
    const std::size_t before = recorder.queries.size();
    const std::vector<std::string> ids = {"PVTI_1", "PVTI_2"};
    const auto read = source.fetch_items("octo", "1", ids);
    if (read) {
      long long by_id = 0;
      for (std::size_t i = before; i < recorder.queries.size(); ++i) {
        by_id += query_cost(recorder.queries[i]).points;
      }
      EXPECT_EQ(read->cost.points, by_id);
    }
    ASSERT_FALSE(recorder.queries.empty());
    for (const std::string& query : recorder.queries) {
      const QueryCost cost = query_cost(query);
      SCOPED_TRACE(query);
      EXPECT_LE(cost.points, c.most_points);
      EXPECT_LT(cost.nodes, 50'000);
    }
  }
}

}  // namespace
}  // namespace service::sync::github_projects
