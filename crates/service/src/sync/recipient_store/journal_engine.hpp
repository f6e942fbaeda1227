// The one interface of the delivery journal's engines (an SQLite file of its
// own, or tables in the store's PostgreSQL schema): what a DeliveryJournal
// asks of the database underneath. Each engine keeps its SQL in one place.
// Private to the store.
//
// An engine is one connection, used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/recipient_store/delivery_journal.hpp"
#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store::detail {

// GitHub lets a delivery be redelivered by hand for a few days; its id is
// remembered a week after it was received, then forgotten.
inline constexpr std::chrono::milliseconds KEEP_SETTLED = std::chrono::days(7);

class JournalEngine {
 public:
  JournalEngine() = default;
  JournalEngine(const JournalEngine&) = delete;
  JournalEngine& operator=(const JournalEngine&) = delete;
  virtual ~JournalEngine() = default;

  // Each of `deliveries` in order, in one transaction, durable when it
  // returns; a delivery's time is `received_ms`'s (Unix milliseconds).
  [[nodiscard]] virtual std::expected<std::vector<Recorded>, StoreError>
  record_all(std::span<const Delivery> deliveries,
             std::span<const std::int64_t> received_ms) = 0;
  [[nodiscard]] virtual std::expected<std::vector<PendingItem>, StoreError>
  pending(std::int64_t limit) = 0;
  [[nodiscard]] virtual std::expected<std::int64_t, StoreError>
  pending_count() = 0;
  // Settles `items` up to each one's `through` and forgets the settled
  // deliveries received before `forget_before_ms`, in one transaction.
  [[nodiscard]] virtual std::expected<void, StoreError> settle(
      std::span<const PendingItem> items, std::int64_t forget_before_ms) = 0;
};

// The journal in the SQLite file at `path` (made when missing, 0600).
[[nodiscard]] std::expected<std::unique_ptr<JournalEngine>, StoreError>
open_sqlite_journal(const std::string& path, std::chrono::milliseconds wait);

// The journal's tables in `schema` of the PostgreSQL database `conninfo`
// names (made when missing); `shown` names it in messages.
[[nodiscard]] std::expected<std::unique_ptr<JournalEngine>, StoreError>
open_postgres_journal(const std::string& conninfo, const std::string& shown,
                      const std::string& schema,
                      std::chrono::milliseconds wait);

}  // namespace service::sync::recipient_store::detail
