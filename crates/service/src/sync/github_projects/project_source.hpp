// A row source over a GitHub project (Projects, the current kind), read with
// GitHub's GraphQL API through an `HttpTransport`.
//
// Key pair: `first` is the owner's login (an organization or a user; the
// source does not need to be told which), `second` the project's number in
// decimal. Rows are the project's items in its order, 100 a request; a row's
// id is the item's node id, which re-sorting or filtering a view never
// changes. Archived items are left out; items the token may not see are left
// out and counted. The source asks the project's fields first, then only the
// wanted fields' values: a page of scalar fields costs one rate-limit point,
// each list field (labels, assignees, ...) at most one more. It keeps the
// fields it learnt of the last project read: a read by id reuses them, and
// since its query brings the project's fields along at no extra point, an
// answer showing them changed (a field added, gone or of another type) is
// asked again with the fields as they are. So a read of up to 100 ids costs
// one query and one point once the fields are known; a whole read asks them
// afresh.
//
// Threads: one source may serve fetches from several threads at once. Each
// fetch keeps its state to itself; the source reads its options and keeps
// the last `fetch_rows`'s figures and the fields it learnt under a lock. The
// transport must allow concurrent posts (`CurlTransport` does), and `sleep`
// and `now` calls from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/records.hpp"
#include "sync/github_ingest/row_source.hpp"
#include "sync/github_projects/http.hpp"

namespace service::sync::github_projects {

struct ProjectSourceOptions {
  // GitHub's API; for GitHub Enterprise Server "https://HOST/api". Plain
  // HTTP is accepted only for loopback hosts (127.0.0.0/8, ::1, localhost).
  std::string endpoint{"https://api.github.com"};
  std::string token{};  // sent as "Authorization: bearer"; never in a message
  std::string user_agent{"service-recipient-ingest/0.1"};
  // The fields whose values are read, by name; empty: every field. A single
  // select F also gives its "F_color" cell.
  std::vector<std::string> columns{};
  // A rate limit that lifts within this wait is waited out; a longer one
  // fails the fetch with a Transport error saying until when it holds.
  std::chrono::seconds max_rate_limit_wait{60};
  int attempts{3};  // per request, for 5xx answers and transport failures
  std::chrono::milliseconds backoff{500};  // doubled each retry, plus jitter
  // Each request's bound, handed to the transport with the request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // The whole read's bound, retries and waits included; empty: 2 minutes,
  // plus 3 minutes a thousand items once the count is known.
  std::optional<std::chrono::milliseconds> deadline{};
  // A read whose estimated cost (in GitHub's rate-limit points) is higher
  // fails with Transport before any item is asked; empty: no limit.
  std::optional<long long> max_points{};
  // Waits for backoff and rate limits; empty: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep{};
  // The time for rate-limit resets and the deadline; empty:
  // std::chrono::system_clock::now.
  std::function<std::chrono::system_clock::time_point()> now{};
  // True gives the read up: no further request is sent, and one in flight
  // ends (see HttpRequest). Empty: requests run to their end or bound.
  std::function<bool()> cancelled{};
};

// What a read cost by GitHub's rate limit: points by GitHub's published
// rule, the points left and their reset as GitHub reported them.
struct ReadCost {
  std::size_t requests{0};  // every one sent, retries included
  long long points{0};      // each answered query's points by the rule, summed
  std::optional<long long> remaining{};  // points left after the last query
  std::optional<std::chrono::system_clock::time_point> reset_at{};

  friend bool operator==(const ReadCost&, const ReadCost&) = default;
};

// The rows of one fetch, with what else the caller may want to tell.
struct ProjectFetch {
  std::string project_id{};  // the project's node id, as webhooks name it
  // Its owner is a user: GitHub sends webhooks of organizations' projects
  // only.
  bool user_owned{false};
  std::vector<github_ingest::IngestRow> rows{};
  // Each row's item `updatedAt`, parallel to `rows`, as GitHub wrote it
  // (ISO 8601 UTC, so that later times sort after earlier ones as text).
  std::vector<std::string> updated_at{};
  std::size_t hidden_items{0};  // items the token may not see
  ReadCost cost{};
  // Wanted fields of kinds the source cannot read (sub-issue progress,
  // parent issue, tracks, ...): no cell, in the project's order.
  std::vector<std::string> unreadable_fields{};
  // A read by id: the ids that are gone, archived or no items of this
  // project.
  std::vector<std::string> missing_items{};
};

namespace detail {
struct KnownFields;
}

// How the source names itself when it refuses operations 2 to 6.
inline constexpr std::string_view PROJECT_SOURCE_NAME = "a GitHub project";

class GitHubProjectSource final : public github_ingest::FetchOnlyRowSource {
 public:
  // Borrows `transport`, which must outlive the source.
  GitHubProjectSource(HttpTransport& transport, ProjectSourceOptions options);
  ~GitHubProjectSource() override = default;

  // `fetch_project(owner, number)`'s rows; the rest of it is kept for
  // `hidden_items`, `last_cost` and `unreadable_fields`.
  [[nodiscard]] std::expected<std::vector<github_ingest::IngestRow>,
                              github_ingest::SourceError>
  fetch_rows(std::string_view owner, std::string_view number) override;

  // Every row of the project. NotFound: `number` is not a positive decimal
  // number (no request is made), or GitHub knows no such owner or project.
  // Unauthorized: HTTP 401, or GitHub refused the token's scopes. Transport:
  // the endpoint is not usable (plain HTTP off loopback: no request is made),
  // retries ran out, a rate limit lasts too long, or an answer was not the
  // JSON expected (an answer that is not what was asked, such as an item
  // listed twice, or that holds the token), the estimate passes
  // `max_points` (or, when pages go on past the item count, the points
  // spent would), or the deadline passed; the text says which.
  [[nodiscard]] std::expected<ProjectFetch, github_ingest::SourceError>
  fetch_project(std::string_view owner, std::string_view number) const;

  // The items of `ids` (node ids, such as a webhook names) with the cells a
  // whole read gives them, in the order of `ids`, repeats once; 100 ids a
  // request. Ids that are gone, archived or no items of this project are
  // listed in `missing_items`, not failures; an entry answered with another
  // item than its id is a Transport failure. Asks the project's fields first
  // unless it keeps them for this OWNER/NUMBER (with no ids, nothing else);
  // fields that changed at every one of 4 answers are a Transport failure.
  // Errors as `fetch_project`.
  [[nodiscard]] std::expected<ProjectFetch, github_ingest::SourceError>
  fetch_items(std::string_view owner, std::string_view number,
              std::span<const std::string> ids) const;

  // Of the last `fetch_rows` that succeeded (nothing before any): its
  // hidden items, cost, and wanted fields the source cannot read.
  [[nodiscard]] std::size_t hidden_items() const;
  [[nodiscard]] ReadCost last_cost() const;
  [[nodiscard]] std::vector<std::string> unreadable_fields() const;

 private:
  void keep_fields(const detail::KnownFields* fields) const;

  HttpTransport* transport_;
  ProjectSourceOptions options_;
  mutable std::mutex mutex_;
  ProjectFetch last_;  // without rows; guarded by mutex_
  // The fields last learnt, for reads by id; guarded by mutex_.
  mutable std::shared_ptr<const detail::KnownFields> known_;
};

}  // namespace service::sync::github_projects
