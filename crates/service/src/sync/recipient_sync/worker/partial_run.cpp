/*
 * Applies one batch: reads its items from GitHub by id, drops what the store already holds from a
 * later update, works out the changes and commits them as a partial run, or commits the item times
 * alone when nothing changed. The read comes before the write session, so the store is not held
 * for writing while GitHub answers. Items are settled only after the commit; a failure before that
 * returns false and leaves them pending, to be tried again after the worker's backoff.
 */
#include "sync/recipient_sync/worker/partial_run.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "sync/recipient_sync/partial_changes.hpp"
#include "sync/recipient_sync/worker/read_by_id.hpp"
#include "sync/recipient_sync/worker/run_report.hpp"

namespace service::sync::recipient_sync::detail {
namespace {

// Items a batch found missing during a whole read, to read again after.
void note_missing(WorkerState& worker, const std::vector<std::string>& ids,
                  const ReadTimes& read_times) {
  // The worker's loop takes ids from `read_again` only while no whole read is in progress, so
  // those batches add none here and the set can run empty.
  if (!worker.whole_reading) return;
  for (const std::string& id : ids) {
    if (!read_times.contains(id)) worker.read_again.insert(id);
  }
}

// A batch whose read changed no record: its item times, and no run.
bool keep_times_only(WorkerState& worker, store::WriteSession& session,
                     const std::vector<store::PendingItem>& items,
                     const std::vector<std::string>& ids,
                     const ReadTimes& read_times,
                     const std::vector<store::ItemTime>& times,
                     long long points) {
  // No run: a read that changed nothing would only crowd the history.
  if (auto kept = session.apply_item_times(times); !kept) {
    ++worker.metrics.runs_failed;
    worker.log("serve: " + kept.error().message + "; kept for a retry", true);
    return false;
  }
  if (auto committed = session.commit(); !committed) {
    ++worker.metrics.runs_failed;
    worker.log("serve: " + committed.error().message + "; kept for a retry",
               true);
    return false;
  }
  // Settled before the commit, the deliveries would be lost if it failed; in this order a failed
  // settle only costs another read.
  const bool settled = worker.settle(items);
  note_missing(worker, ids, read_times);
  worker.log("serve: " +
             count_of(static_cast<long long>(ids.size()), "item", "items") +
             " read, no change; " +
             count_of(points, "GitHub point", "GitHub points"));
  return settled;
}

}  // namespace

bool apply_batch(WorkerState& worker,
                 const std::vector<store::PendingItem>& items) {
  const store::Time started = store_now();
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const store::PendingItem& item : items) ids.push_back(item.item_id);

  auto read = read_by_id(worker, ids);
  if (!read) return false;
  const ReadTimes read_times = read_times_of(*read);
  const ingest::RowTable table = ingest::table_of(read->rows);
  ingest::MappedRows mapped = ingest::map_table(table, 1);

  // The session brings `base` to what it commits, without reading it back.
  auto begun = worker.db->begin_kept_write(worker.base, worker.index,
                                           worker.options.wait_lock);
  if (!begun) {
    ++worker.metrics.runs_failed;
    worker.log("serve: " + begun.error().message + "; kept for a retry", true);
    return false;
  }
  std::optional<store::WriteSession> session(std::move(*begun));
  auto held = session->item_times(ids);
  if (!held) {
    ++worker.metrics.runs_failed;
    worker.log("serve: " + held.error().message + "; kept for a retry", true);
    return false;
  }
  // A record the store holds from a later update than this read stays: a
  // read that GitHub answered from behind never replaces it.
  std::unordered_set<std::string_view> stale;
  // Times compare as text, so both must have the same form. A held 12:00:05 against a read of
  // 12:00:03 is stale; equal times are not, nor is an item with no held time or one the read did
  // not return.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto time = read_times.find(ids[i]);
    if ((*held)[i] && time != read_times.end() &&
        std::string_view(*(*held)[i]) > time->second) {
      stale.insert(ids[i]);
    }
  }
  // An id the read did not return stays named with no record in `records`, which is how its
  // removal can show among the changes.
  std::vector<std::string> named;
  named.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!stale.contains(id)) named.push_back(id);
  }
  std::vector<store::Recipient> records;
  records.reserve(mapped.recipients.size());
  for (ingest::Recipient& recipient : mapped.recipients) {
    if (!stale.contains(recipient.source_row_id)) {
      records.push_back(std::move(recipient));
    }
  }
  // Stale items are left out here too, so that an older time is never handed over for a record
  // that stays.
  std::vector<store::ItemTime> times;
  times.reserve(read_times.size());
  for (const auto& [id, time] : read_times) {
    if (!stale.contains(id)) {
      times.push_back(
          {.item_id = std::string(id), .updated_at = std::string(time)});
    }
  }
  const store::StoreState& before = session->base();
  store::RunChanges changes =
      partial_changes(before, session->index(), named, records);
  if (changes.keys.new_recipients.empty() &&
      changes.keys.changed_recipients.empty() &&
      changes.keys.removed_recipients.empty() && changes.fields.empty()) {
    return keep_times_only(worker, *session, items, ids, read_times, times,
                           read->cost.points);
  }
  const store::RunInfo info =
      worker.run_info(started, *read, mapped.warnings.size());
  auto run = session->apply_partial(info, named, records, changes, times);
  if (!run) {
    ++worker.metrics.runs_failed;
    worker.log("serve: " + run.error().message + "; kept for a retry", true);
    return false;
  }
  // Made before the commit, while `before` still gives the records the run started from, which the
  // document is compared against.
  std::string document;
  if (worker.options.on_change) {
    document = change_document(
        {.recipients = store::merge_partial(before.recipients, named, records),
         .warnings = std::move(mapped.warnings),
         .changes = changes.keys},
        before.recipients, ingest::table_notices(table), *read);
  }
  if (auto committed = session->commit(); !committed) {
    ++worker.metrics.runs_failed;
    worker.log("serve: " + committed.error().message + "; kept for a retry",
               true);
    return false;
  }
  // `before` refers into the session's base and is not to be used past this point; what follows
  // needs only the run, the read and the items.
  session.reset();
  ++worker.metrics.runs_partial;
  {
    const std::lock_guard lock(worker.mutex);
    worker.status.last_run = run->ended_at;
  }
  // When this fails the run is committed all the same, so it is still logged and handed to
  // `on_change`; the false returned makes the worker back off before it takes the items again.
  const bool settled = worker.settle(items);
  note_missing(worker, ids, read_times);
  worker.log(run_line(false, *run, ids.size(), read->cost.points));
  if (worker.options.on_change)
    worker.options.on_change(run->id, std::move(document));
  return settled;
}

}  // namespace service::sync::recipient_sync::detail
