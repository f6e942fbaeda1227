// The delivery journal: the engine its address names, and what both engines
// share (a delivery's time, how long settled ids are kept).
#include "sync/recipient_store/delivery_journal.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "sync/recipient_store/journal_engine.hpp"
#include "sync/recipient_store/store_address.hpp"

namespace service::sync::recipient_store {
namespace {

std::int64_t unix_ms(Time time) { return time.time_since_epoch().count(); }

}  // namespace

DeliveryJournal::DeliveryJournal(std::unique_ptr<detail::JournalEngine> engine)
    : engine_(std::move(engine)) {}
DeliveryJournal::DeliveryJournal(DeliveryJournal&&) noexcept = default;
DeliveryJournal& DeliveryJournal::operator=(DeliveryJournal&&) noexcept =
    default;
DeliveryJournal::~DeliveryJournal() = default;

std::expected<DeliveryJournal, StoreError> DeliveryJournal::open(
    std::string_view address, std::chrono::milliseconds wait,
    std::string_view schema) {
  const StoreAddress parsed = parse_store_address(address);
  auto engine = parsed.engine == StoreEngine::Postgres
                    ? detail::open_postgres_journal(parsed.target, parsed.shown,
                                                    std::string(schema), wait)
                    : detail::open_sqlite_journal(parsed.target, wait);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return DeliveryJournal(std::move(*engine));
}

std::expected<Recorded, StoreError> DeliveryJournal::record(
    const Delivery& delivery) {
  // record_all gives one result per delivery, so front() exists whenever it succeeds.
  auto recorded = record_all(std::span(&delivery, 1));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return recorded->front();
}

std::expected<std::vector<Recorded>, StoreError> DeliveryJournal::record_all(
    std::span<const Delivery> deliveries) {
  // A delivery without its time counts as received now, so that its id is
  // kept the whole week.
  const Time now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
  std::vector<std::int64_t> received;
  received.reserve(deliveries.size());
  for (const Delivery& delivery : deliveries) {
    received.push_back(
        unix_ms(delivery.received_at != Time{} ? delivery.received_at : now));
  }
  return engine_->record_all(deliveries, received);
}

std::expected<std::vector<PendingItem>, StoreError> DeliveryJournal::pending(
    std::size_t limit) {
  return engine_->pending(static_cast<std::int64_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
}

std::expected<std::int64_t, StoreError> DeliveryJournal::pending_count() {
  return engine_->pending_count();
}

std::expected<void, StoreError> DeliveryJournal::settle(
    std::span<const PendingItem> items) {
  // Forgetting old ids here keeps the table bounded without a timer.
  const Time now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
  return engine_->settle(items, unix_ms(now - detail::KEEP_SETTLED));
}

}  // namespace service::sync::recipient_store
