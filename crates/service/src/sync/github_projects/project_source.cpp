/*
 * Gives callers a project's rows, whole or by item id, over a transport they supply. Each fetch
 * checks its target, runs a `detail::Fetch` of its own and then stores the fields it learned in
 * `known_`, which a later `fetch_items` on the same project reuses. `fetch_rows` also stores the
 * summary of its read in `last_` for the getters. The mutex guards `known_` and `last_` and is not
 * held while a fetch runs.
 */
#include "sync/github_projects/project_source.hpp"

#include <memory>
#include <utility>

#include "sync/github_projects/answer.hpp"
#include "sync/github_projects/endpoint.hpp"
#include "sync/github_projects/fetch.hpp"

namespace service::sync::github_projects {
namespace {

using github_ingest::IngestRow;
using github_ingest::NotFound;
using github_ingest::SourceError;
using github_ingest::Transport;

// The project's number and GraphQL URL, or why no request may be made.
std::expected<std::pair<int, std::string>, SourceError> checked_target(
    const ProjectSourceOptions& options, std::string_view owner,
    std::string_view number) {
  // Checked first, so a number that does not parse is NotFound without any request.
  const auto parsed = detail::project_number(number);
  if (!parsed) return std::unexpected(NotFound{});
  auto url = detail::graphql_url(options.endpoint);
  if (!url) {
    return std::unexpected(Transport{
        detail::clean_message("GitHub project " + std::string(owner) + "/" +
                                  std::string(number) + ": " + url.error(),
                              options.token)});
  }
  return std::pair<int, std::string>(*parsed, std::move(*url));
}

}  // namespace

GitHubProjectSource::GitHubProjectSource(HttpTransport& transport,
                                         ProjectSourceOptions options)
    : FetchOnlyRowSource(std::string(PROJECT_SOURCE_NAME)),
      transport_(&transport),
      options_(std::move(options)) {}

std::expected<std::vector<IngestRow>, SourceError>
GitHubProjectSource::fetch_rows(std::string_view owner,
                                std::string_view number) {
  auto fetched = fetch_project(owner, number);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  std::vector<IngestRow> rows = std::move(fetched->rows);
  // With the rows handed to the caller, `updated_at` has nothing left to pair with; `last_` keeps
  // just the summary.
  fetched->rows.clear();
  fetched->updated_at.clear();
  const std::lock_guard lock(mutex_);
  // Reached only on success, so after a failed read the getters still describe the last one that
  // worked. Direct calls of `fetch_project` and `fetch_items` do not change it.
  last_ = std::move(*fetched);
  return rows;
}

std::expected<ProjectFetch, SourceError> GitHubProjectSource::fetch_project(
    std::string_view owner, std::string_view number) const {
  auto target = checked_target(options_, owner, number);
  if (!target) return std::unexpected(std::move(target.error()));
  detail::Fetch fetch(*transport_, options_, std::move(target->second),
                      std::string(owner) + "/" + std::string(number));
  auto result = fetch.whole(owner, target->first);
  // Runs even when `result` is an error, so fields learned before a failure are kept.
  keep_fields(fetch.learned());
  return result;
}

std::expected<ProjectFetch, SourceError> GitHubProjectSource::fetch_items(
    std::string_view owner, std::string_view number,
    std::span<const std::string> ids) const {
  auto target = checked_target(options_, owner, number);
  if (!target) return std::unexpected(std::move(target.error()));
  std::string label = std::string(owner) + "/" + std::string(number);
  // Holding a share keeps these fields alive through `by_id`, even if another thread replaces
  // `known_` meanwhile.
  std::shared_ptr<const detail::KnownFields> known;
  {
    const std::lock_guard lock(mutex_);
    // The text must match exactly; otherwise `by_id` gets a null pointer and starts without known
    // fields.
    if (known_ && known_->target == label) known = known_;
  }
  detail::Fetch fetch(*transport_, options_, std::move(target->second),
                      std::move(label));
  auto result = fetch.by_id(owner, target->first, ids, known.get());
  keep_fields(fetch.learned());
  return result;
}

void GitHubProjectSource::keep_fields(const detail::KnownFields* fields) const {
  if (fields == nullptr) return;
  // Copied because `fields` belongs to a `Fetch` that ends with the caller, and copied before
  // locking to keep the lock short. There is one slot, so reading another project replaces what
  // was kept.
  auto kept = std::make_shared<const detail::KnownFields>(*fields);
  const std::lock_guard lock(mutex_);
  known_ = std::move(kept);
}

// Each getter locks for itself, so two calls in a row may describe different reads if a
// `fetch_rows` finishes between them.
std::size_t GitHubProjectSource::hidden_items() const {
  const std::lock_guard lock(mutex_);
  return last_.hidden_items;
}

ReadCost GitHubProjectSource::last_cost() const {
  const std::lock_guard lock(mutex_);
  return last_.cost;
}

std::vector<std::string> GitHubProjectSource::unreadable_fields() const {
  const std::lock_guard lock(mutex_);
  return last_.unreadable_fields;
}

}  // namespace service::sync::github_projects
