// A row source over a GitHub project (Projects, the current kind), read with
// GitHub's GraphQL API through an `HttpTransport`.
//
// Key pair: `first` is the owner's login (an organization or a user; the
// source does not need to be told which), `second` the project's number in
// decimal. Rows are the project's items in its order, 100 a request; a row's
// id is the item's node id, which re-sorting or filtering a view never
// changes. Archived items are left out; items the token may not see are left
// out and counted.
//
// Threads: one source may serve fetches from several threads at once. Each
// fetch keeps its state to itself; the source only reads its options, and
// the transport must allow concurrent posts (`CurlTransport` does).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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
  // A rate limit that lifts within this wait is waited out; a longer one
  // fails the fetch with a Transport error saying until when it holds.
  std::chrono::seconds max_rate_limit_wait{60};
  int attempts{3};  // per request, for 5xx answers and transport failures
  std::chrono::milliseconds backoff{500};  // doubled each retry, plus jitter
  // Waits for backoff and rate limits; empty: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep{};
  // The time for rate-limit resets; empty: std::chrono::system_clock::now.
  std::function<std::chrono::system_clock::time_point()> now{};
};

// The rows of one fetch and how many items were hidden from the token.
struct ProjectFetch {
  std::vector<github_ingest::IngestRow> rows{};
  std::size_t hidden_items{0};
};

// How the source names itself when it refuses operations 2 to 6.
inline constexpr std::string_view PROJECT_SOURCE_NAME = "a GitHub project";

class GitHubProjectSource final : public github_ingest::FetchOnlyRowSource {
 public:
  // Borrows `transport`, which must outlive the source.
  GitHubProjectSource(HttpTransport& transport, ProjectSourceOptions options);
  ~GitHubProjectSource() override = default;

  // `fetch_project(owner, number)`'s rows; its hidden count is kept for
  // `hidden_items`.
  [[nodiscard]] std::expected<std::vector<github_ingest::IngestRow>,
                              github_ingest::SourceError>
  fetch_rows(std::string_view owner, std::string_view number) override;

  // Every row of the project. NotFound: `number` is not a positive decimal
  // number (no request is made), or GitHub knows no such owner or project.
  // Unauthorized: HTTP 401, or GitHub refused the token's scopes. Transport:
  // the endpoint is not usable (plain HTTP off loopback: no request is made),
  // retries ran out, a rate limit lasts too long, or an answer was not the
  // JSON expected; the text says which.
  [[nodiscard]] std::expected<ProjectFetch, github_ingest::SourceError>
  fetch_project(std::string_view owner, std::string_view number) const;

  // Hidden items of the last `fetch_rows` that succeeded (0 before any).
  [[nodiscard]] std::size_t hidden_items() const {
    return hidden_items_.load(std::memory_order_relaxed);
  }

 private:
  HttpTransport* transport_;
  ProjectSourceOptions options_;
  std::atomic<std::size_t> hidden_items_{0};
};

}  // namespace service::sync::github_projects
