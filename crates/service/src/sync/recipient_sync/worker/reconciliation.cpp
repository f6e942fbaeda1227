#include "sync/recipient_sync/worker/reconciliation.hpp"

#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/recipient_sync/worker/read_by_id.hpp"
#include "sync/recipient_sync/worker/run_report.hpp"
#include "sync/time_form.hpp"

namespace service::sync::recipient_sync::detail {
namespace {

// Commits a whole read as a whole run; false when the read or the commit
// failed, or the worker is stopping.
bool reconcile(
    WorkerState& worker,
    std::expected<projects::ProjectFetch, ingest::SourceError> fetched) {
  const store::Time started = worker.whole_started;
  const auto failed = [&](const std::string& message) {
    // Given up for a stop: nothing failed.
    if (worker.giving_up.load()) return false;
    ++worker.metrics.runs_failed;
    const std::lock_guard lock(worker.mutex);
    worker.status.reconciliation_failed = true;
    worker.log("serve: reconciliation failed: " + message, true);
    return false;
  };
  auto* read = fetched ? &*fetched : nullptr;
  if (!read)
    return failed(source_message(fetched.error(), worker.options.github));
  worker.count_read(*read, read->rows.size());
  std::vector<std::string> read_ids;
  read_ids.reserve(read->rows.size());
  for (const ingest::IngestRow& row : read->rows)
    read_ids.push_back(row.row_id);
  const ingest::RowTable table = ingest::table_of(read->rows);
  std::vector<ingest::Notice> notices = ingest::table_notices(table);
  for (const std::string& field : read->unreadable_fields) {
    notices.push_back(ingest::unreadable_field_notice(field));
  }
  ingest::MappedRows mapped = ingest::map_table(table, 0);

  auto begun = worker.db->begin_write(worker.base, worker.options.wait_lock);
  if (!begun) return failed(begun.error().message);
  std::optional<store::WriteSession> session(std::move(*begun));
  const store::StoreState& before = session->base();
  // Every item either side names: the read's, and the store's own.
  // The items the store holds records of, found in the same pass.
  std::vector<std::string> all_ids = read_ids;
  std::unordered_set<std::string_view> held_records_of;
  {
    std::unordered_set<std::string_view> seen(read_ids.begin(), read_ids.end());
    for (const store::Recipient& recipient : before.recipients) {
      held_records_of.insert(recipient.source_row_id);
      if (seen.insert(recipient.source_row_id).second) {
        all_ids.push_back(recipient.source_row_id);
      }
    }
  }
  auto held = session->item_times(all_ids);
  if (!held) return failed(held.error().message);
  // Items a batch committed after this read saw them keep the store's
  // records and times: for items the read has, a later updatedAt; for
  // items it has not, an update after the read began.
  // GitHub's form of the time, which sorts as its `updatedAt` texts do.
  const std::string began = sync::format_utc_seconds(started);
  const ReadTimes read_times = read_times_of(*read);
  // Items a batch applied during the read were read after it began: the
  // store's state of each (records, or none) stays, unless the whole read
  // has a record of it from a later update. Any change after the batch's
  // read came with a delivery this read does not settle.
  std::unordered_set<std::string_view> keep_held;
  for (std::size_t i = 0; i < all_ids.size(); ++i) {
    const auto time = read_times.find(all_ids[i]);
    if (worker.applied_meanwhile.contains(all_ids[i])) {
      const bool read_later = time != read_times.end() &&
                              held_records_of.contains(all_ids[i]) &&
                              (*held)[i] && time->second > *(*held)[i];
      if (!read_later) keep_held.insert(all_ids[i]);
      continue;
    }
    if (!(*held)[i]) continue;
    const std::string_view held_time = *(*held)[i];
    if (time != read_times.end() ? held_time > time->second
                                 : held_time >= began) {
      keep_held.insert(all_ids[i]);
    }
  }
  std::vector<store::Recipient> current;
  std::vector<store::ItemTime> times;
  if (keep_held.empty()) {
    current = std::move(mapped.recipients);
  } else {
    // The store's records of a kept item take the place of the read's.
    std::unordered_map<std::string_view, std::vector<const store::Recipient*>>
        held_records;
    for (const store::Recipient& recipient : before.recipients) {
      if (keep_held.contains(recipient.source_row_id)) {
        held_records[recipient.source_row_id].push_back(&recipient);
      }
    }
    std::unordered_set<std::string_view> placed;
    const auto place = [&](std::string_view id) {
      if (!placed.insert(id).second) return;
      for (const store::Recipient* recipient : held_records[id]) {
        current.push_back(*recipient);
      }
    };
    for (ingest::Recipient& recipient : mapped.recipients) {
      if (keep_held.contains(recipient.source_row_id)) {
        place(recipient.source_row_id);
      } else {
        current.push_back(std::move(recipient));
      }
    }
    // Kept items the read has not, in the store's order, so that a run's
    // order does not hang on a hash set's.
    for (const store::Recipient& recipient : before.recipients) {
      if (keep_held.contains(recipient.source_row_id)) {
        place(recipient.source_row_id);
      }
    }
  }
  for (std::size_t i = 0; i < all_ids.size(); ++i) {
    if (keep_held.contains(all_ids[i])) {
      if ((*held)[i]) {
        times.push_back({.item_id = all_ids[i], .updated_at = *(*held)[i]});
      }
    } else if (const auto time = read_times.find(all_ids[i]);
               time != read_times.end()) {
      times.push_back(
          {.item_id = all_ids[i], .updated_at = std::string(time->second)});
    }
  }
  store::RunChanges changes = store::compute_changes(before, current);
  const store::RunInfo info =
      worker.run_info(started, *read, mapped.warnings.size());
  auto run = session->apply_whole(info, current, changes, times);
  if (!run) return failed(run.error().message);
  std::string document;
  if (worker.options.on_change) {
    document = change_document({.recipients = std::move(current),
                                .warnings = std::move(mapped.warnings),
                                .changes = changes.keys},
                               before.recipients, std::move(notices), *read);
  }
  if (auto committed = session->commit(); !committed) {
    return failed(committed.error().message);
  }
  session.reset();
  ++worker.metrics.runs_whole;
  worker.metrics.last_reconciliation_ms.store(unix_ms(run->ended_at));
  {
    const std::lock_guard lock(worker.mutex);
    worker.status.last_run = run->ended_at;
    worker.status.last_reconciliation = run->ended_at;
    worker.status.reconciliation_failed = false;
  }
  if (auto settled = worker.journal->settle(worker.whole_covered); !settled) {
    worker.log("serve: " + settled.error().message, true);
  }
  worker.refresh_queue_depth();
  worker.log(run_line(true, *run, read->rows.size(), read->cost.points));
  if (worker.options.on_change)
    worker.options.on_change(run->id, std::move(document));
  worker.reread_state();
  // The check reads the whole file: after each reconciliation, never at
  // each batch.
  if (auto whole = worker.db->check_integrity(); !whole) {
    return failed(whole.error().message);
  }
  return true;
}

}  // namespace

void begin_whole_read(WorkerState& worker) {
  // Deliveries recorded before the whole read began are covered by it: once
  // it is committed they are settled, even those a batch could not read.
  auto covered =
      worker.journal->pending(std::numeric_limits<std::size_t>::max());
  worker.whole_covered =
      covered ? std::move(*covered) : std::vector<store::PendingItem>{};
  worker.whole_started = store_now();
  worker.applied_meanwhile.clear();
  worker.whole_reading = true;
  {
    const std::lock_guard lock(worker.mutex);
    worker.whole_wanted = true;
  }
  worker.wake.notify_all();
}

void whole_loop(WorkerState& worker) {
  for (;;) {
    {
      std::unique_lock lock(worker.mutex);
      worker.wake.wait(
          lock, [&worker] { return worker.stopping || worker.whole_wanted; });
      if (worker.stopping) return;
      worker.whole_wanted = false;
    }
    auto fetched = worker.source.fetch_project(worker.owner, worker.number);
    {
      const std::lock_guard lock(worker.mutex);
      worker.whole_read.emplace(std::move(fetched));
    }
    worker.wake.notify_all();
  }
}

void finish_whole_read(WorkerState& worker) {
  std::optional<std::expected<projects::ProjectFetch, ingest::SourceError>>
      fetched;
  {
    const std::lock_guard lock(worker.mutex);
    fetched.swap(worker.whole_read);
  }
  const bool committed = reconcile(worker, std::move(*fetched));
  worker.whole_reading = false;
  worker.applied_meanwhile.clear();
  worker.whole_covered.clear();
  if (committed) {
    worker.reconcile_backoff.reset();
    worker.next_reconcile =
        std::chrono::system_clock::now() + worker.options.reconcile;
  } else {
    worker.next_reconcile =
        std::chrono::system_clock::now() + worker.reconcile_backoff.failed();
  }
}

}  // namespace service::sync::recipient_sync::detail
