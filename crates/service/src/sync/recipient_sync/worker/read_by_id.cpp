/*
 * Fetches a batch's items in one source call and turns a fetch's parallel lists into a map from
 * row id to update time, which reconciliation looks up.
 */
#include "sync/recipient_sync/worker/read_by_id.hpp"

#include <chrono>
#include <cstddef>
#include <utility>

#include "sync/recipient_sync/worker/run_report.hpp"

namespace service::sync::recipient_sync::detail {

std::optional<projects::ProjectFetch> read_by_id(
    WorkerState& worker, const std::vector<std::string>& ids) {
  auto read = worker.source.fetch_items(worker.owner, worker.number, ids);
  if (!read) {
    ++worker.metrics.runs_failed;
    worker.log("serve: reading " + std::to_string(ids.size()) + " item" +
                   (ids.size() == 1 ? "" : "s") +
                   " failed, kept for a retry: " +
                   source_message(read.error(), worker.options.github),
               true);
    return std::nullopt;
  }
  worker.count_read(*read, ids.size());
  const auto window_ends = std::chrono::steady_clock::now() +
                           GATHER_BOUND * worker.options.gather_delay;
  // Ids the read did not find are marked too. With a gather delay of 500 ms each window ends 4 *
  // 500 = 2000 ms after the read returned.
  for (const std::string& id : ids) worker.recently_read[id] = window_ends;
  return std::move(*read);
}

ReadTimes read_times_of(const projects::ProjectFetch& read) {
  ReadTimes out;
  // `updated_at` must be as long as `rows`; for a duplicate id, emplace keeps the first time.
  for (std::size_t i = 0; i < read.rows.size(); ++i) {
    out.emplace(read.rows[i].row_id, read.updated_at[i]);
  }
  return out;
}

}  // namespace service::sync::recipient_sync::detail
