// The GitHub source's requests: each sent with the token, tried again after
// a backoff on failures that may pass, waited out while a rate limit holds,
// all within the read's deadline and request budget, and called off when
// the caller says so. Internal to the source; not installed.
//
// One loop per read, used on the read's thread alone.
#pragma once

#include <simdjson.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "sync/github_ingest/row_source.hpp"
#include "sync/github_projects/http.hpp"
#include "sync/github_projects/project_source.hpp"
#include "sync/github_projects/shape.hpp"

namespace service::sync::github_projects::detail {

class RequestLoop {
 public:
  // Borrows `transport`, `options` and `cost` (the read's, counted here),
  // which must outlive the loop. `label`: "OWNER/NUMBER", for messages;
  // `progress`: how far the read got, for a message that ends it early.
  RequestLoop(HttpTransport& transport, const ProjectSourceOptions& options,
              std::string url, std::string label, ReadCost& cost,
              std::function<std::string()> progress);

  // The `data` of the answer to the GraphQL `body`, valid until the next
  // ask. `what` names the question ("page 3"); `points`: what the query
  // costs by GitHub's rule, counted once answered; `by_id`: as in Question.
  std::expected<simdjson::dom::element, github_ingest::SourceError> ask(
      std::string body, std::string_view what, long long points,
      bool by_id = false);

  // Waits for a rate limit that leaves fewer than `points` to lift; a
  // Transport failure when it holds past the wait allowed or the deadline.
  std::expected<void, github_ingest::SourceError> within_budget(
      long long points);

  // The read's deadline for `items`, unless the caller set one.
  void set_deadline(std::size_t items);

  // Every failure leaves through here: named for the project, the token
  // scrubbed, outside text escaped and cut. Other errors pass unchanged.
  [[nodiscard]] github_ingest::SourceError fail(
      github_ingest::SourceError error) const;
  [[nodiscard]] github_ingest::SourceError fail(std::string what) const;

 private:
  void read_rate_limit(simdjson::dom::element data, Shape& shape);
  void sleep(std::chrono::milliseconds wait) const;
  [[nodiscard]] std::chrono::system_clock::time_point now() const;
  [[nodiscard]] std::string deadline_text() const;  // "180 s"
  [[nodiscard]] github_ingest::SourceError deadline_passed(
      std::string_view what) const;
  // The caller gave the read up: asked before each request and after it.
  [[nodiscard]] bool called_off() const;
  [[nodiscard]] github_ingest::SourceError called_off_at(
      std::string_view what) const;

  HttpTransport& transport_;
  const ProjectSourceOptions& options_;
  std::string url_;
  std::string label_;
  ReadCost& cost_;
  std::function<std::string()> progress_;
  simdjson::dom::parser parser_;
  std::minstd_rand jitter_{std::random_device{}()};
  std::chrono::system_clock::time_point start_;
  std::chrono::system_clock::time_point deadline_;
  int queries_{0};  // retries of one counted once
};

}  // namespace service::sync::github_projects::detail
