#include "sync/recipient_sync/journal_writer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace service::sync::recipient_sync {
namespace {

namespace store = sync::recipient_store;

// How often the journal's writer counts the pending items at most: counted
// after every transaction, a long queue (no worker settling it) made each
// count cost more than the transaction (serve_bench, bench/README.md).
constexpr std::chrono::milliseconds QUEUE_COUNT_EVERY{1000};

}  // namespace

struct JournalWriter::Waiting {
  const store::Delivery* delivery{};
  std::optional<std::expected<store::Recorded, store::StoreError>> result{};
};

JournalWriter::JournalWriter(std::string path, std::chrono::milliseconds wait,
                             SyncMetrics* metrics, std::string schema)
    : path_(std::move(path)),
      schema_(std::move(schema)),
      wait_(wait),
      metrics_(metrics),
      thread_([this] { run(); }) {}

JournalWriter::~JournalWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

std::expected<store::Recorded, store::StoreError> JournalWriter::record(
    const store::Delivery& delivery) {
  Waiting waiting{.delivery = &delivery};
  std::unique_lock lock(mutex_);
  queue_.push_back(&waiting);
  work_.notify_one();
  done_.wait(lock, [&] { return waiting.result.has_value(); });
  return std::move(*waiting.result);
}

void JournalWriter::run() {
  using steady = std::chrono::steady_clock;
  std::optional<store::DeliveryJournal> journal;
  std::vector<Waiting*> batch;
  std::vector<store::Delivery> deliveries;
  // A new delivery was recorded since the queue was last counted.
  bool count_owed = false;
  steady::time_point counted_at{};
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return stopping_ || !queue_.empty(); };
      if (count_owed) {
        work_.wait_until(lock, counted_at + QUEUE_COUNT_EVERY, ready);
      } else {
        work_.wait(lock, ready);
      }
      if (queue_.empty() && stopping_) return;  // and nothing left
      batch.swap(queue_);
    }
    if (!batch.empty()) {
      deliveries.clear();
      for (const Waiting* waiting : batch) {
        deliveries.push_back(*waiting->delivery);
      }
      std::expected<std::vector<store::Recorded>, store::StoreError> recorded =
          std::unexpected(store::StoreError{});
      if (!journal) {
        auto opened = store::DeliveryJournal::open(path_, wait_, schema_);
        if (opened) {
          journal.emplace(std::move(*opened));
        } else {
          recorded = std::unexpected(std::move(opened.error()));
        }
      }
      if (journal) recorded = journal->record_all(deliveries);
      // A connection that failed may be broken (its file gone, the disk
      // full): the next batch opens a fresh one.
      if (!recorded) journal.reset();
      {
        const std::lock_guard lock(mutex_);
        for (std::size_t at = 0; at < batch.size(); ++at) {
          if (recorded) {
            batch[at]->result.emplace((*recorded)[at]);
          } else {
            batch[at]->result.emplace(std::unexpected(recorded.error()));
          }
        }
      }
      done_.notify_all();
      batch.clear();
      // A duplicate adds nothing to the queue.
      count_owed =
          count_owed ||
          (recorded && std::find(recorded->begin(), recorded->end(),
                                 store::Recorded::New) != recorded->end());
    }
    // Once the senders are answered, and at most every QUEUE_COUNT_EVERY:
    // the count reads every pending delivery.
    if (count_owed && metrics_ != nullptr && journal &&
        steady::now() - counted_at >= QUEUE_COUNT_EVERY) {
      const std::lock_guard counting(metrics_->queue_depth_refresh);
      if (auto count = journal->pending_count()) {
        metrics_->queue_depth.store(*count);
      }
      counted_at = steady::now();
      count_owed = false;
    }
    // Nothing to count with (or into): the wait above must not spin.
    if (metrics_ == nullptr || !journal) count_owed = false;
  }
}

}  // namespace service::sync::recipient_sync
