// Deliveries a webhook receiver has accepted and not yet applied. Beside an
// SQLite store, a small SQLite file of its own (WAL), so that recording one
// never waits behind the store's write lock while a run is being applied;
// beside a PostgreSQL store, tables of its own in the store's schema, shared
// by every server on that database: a delivery id is then known to all of
// them, so that a redelivery to another server is still a duplicate. Both
// engines keep the same meaning.
//
// Threads and processes: a `DeliveryJournal` is one connection, used by one
// thread at a time; the receiver's HTTP threads and its worker each open
// their own on the same journal, in one process or many. Each `record` is
// one short transaction, durable when it returns (SQLite's synchronous FULL,
// PostgreSQL's synchronous_commit on, whatever the server's default).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store {

namespace detail {
class JournalEngine;
}

// The PostgreSQL schema a journal's tables live in unless told another: the
// store's own.
inline constexpr std::string_view DEFAULT_SCHEMA = "recipient_ingest";

// One accepted delivery of a project item's event.
struct Delivery {
  std::string
      delivery_id{};      // X-GitHub-Delivery; GitHub keeps it on redelivery
  std::string item_id{};  // the item's node id
  std::string action{};   // "created", "edited", "deleted", ...
  std::optional<std::string> updated_at{};  // the payload's, as GitHub wrote it
  Time received_at{};
};

enum class Recorded {
  New,        // recorded now
  Duplicate,  // that delivery id was recorded before; nothing done again
};

// An item that deliveries named and no applied run has read since.
struct PendingItem {
  std::string item_id{};
  std::string last_action{};  // of its newest delivery
  std::int64_t through{0};    // the newest delivery's sequence number
  // The latest `updated_at` its pending deliveries name; none when one of
  // them names none.
  std::optional<std::string> updated_at{};
};

class DeliveryJournal {
 public:
  // Opens (creating when missing) the journal at `address`: a file (0600),
  // or a PostgreSQL address (see store_address.hpp) whose `schema` holds its
  // tables. Refuses a file that is no journal, as Store::open refuses what
  // is no store, and a schema whose journal tables are another program's
  // (ForeignDatabase) or newer (NewerSchema). `wait` bounds each wait for a
  // lock, and on PostgreSQL each statement (twice that) too.
  [[nodiscard]] static std::expected<DeliveryJournal, StoreError> open(
      std::string_view address, std::chrono::milliseconds wait,
      std::string_view schema = DEFAULT_SCHEMA);

  DeliveryJournal(DeliveryJournal&&) noexcept;
  DeliveryJournal& operator=(DeliveryJournal&&) noexcept;
  ~DeliveryJournal();

  // Records one delivery, durably, unless its id is already recorded.
  [[nodiscard]] std::expected<Recorded, StoreError> record(
      const Delivery& delivery);
  // Records several in one transaction, so that one sync to disk makes them
  // all durable: each as `record` would, in order; all or none.
  [[nodiscard]] std::expected<std::vector<Recorded>, StoreError> record_all(
      std::span<const Delivery> deliveries);

  // Up to `limit` items with deliveries not yet settled, oldest first, one
  // entry per item.
  [[nodiscard]] std::expected<std::vector<PendingItem>, StoreError> pending(
      std::size_t limit);
  [[nodiscard]] std::expected<std::int64_t, StoreError> pending_count();

  // The deliveries of these items up to each one's `through` have been
  // applied (a delivery recorded after the read stays pending). Delivery
  // ids are kept for a while after, so that a redelivery is still known.
  [[nodiscard]] std::expected<void, StoreError> settle(
      std::span<const PendingItem> items);

 private:
  explicit DeliveryJournal(std::unique_ptr<detail::JournalEngine> engine);
  std::unique_ptr<detail::JournalEngine> engine_;
};

}  // namespace service::sync::recipient_store
