// One worker at a time among the servers that share a PostgreSQL store: a
// lease row in the store's schema (beside the delivery journal) that names
// its holder, lasts until an expiry by the database's clock, and counts a
// generation up at each takeover. The holder renews it well within its term;
// when the holder dies, stalls or loses its connection the lease runs out
// and another server takes it over, with the next generation.
//
// A lease alone cannot stop a stalled former holder that wakes up and
// writes: every write of the worker to the store is fenced by its
// generation (Store::fence_writes), checked in the write's own transaction,
// so that such a late commit fails instead of overwriting its successor's.
// A session advisory lock would not do: a half-open connection holds it
// until TCP gives up, and a transaction-pooling proxy breaks it.
//
// A SQLite store needs none: one server holds its file at a time.
//
// Threads: a `WorkerLease` is one connection, used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sync/recipient_store/delivery_journal.hpp"
#include "sync/recipient_store/errors.hpp"

namespace service::sync::recipient_store {

namespace detail {
struct LeaseConnection;
}

// How long a lease lasts from its last renewal, and how often its holder
// renews it: a renewal or two may fail before it runs out.
inline constexpr std::chrono::milliseconds LEASE_TERM{10'000};
inline constexpr std::chrono::milliseconds LEASE_RENEW_EVERY{3'000};

// The lease as a claim left it.
struct LeaseView {
  bool held = false;           // by this holder, until the term is over
  std::int64_t generation{0};  // the holder's; 0 before anyone held it
  std::string holder{};        // who holds it now; empty when no one does
};

class WorkerLease {
 public:
  // Connects to the PostgreSQL store at `address` (see store_address.hpp),
  // making the journal's tables in `schema` when missing, for the holder
  // named `holder` (one name per server process, never reused). `wait`
  // bounds each statement and each wait for a lock: a claim that meets a
  // stalled writer's lock fails (Busy) rather than wait on it.
  [[nodiscard]] static std::expected<WorkerLease, StoreError> open(
      std::string_view address, std::string_view holder,
      std::chrono::milliseconds wait, std::string_view schema = DEFAULT_SCHEMA);

  WorkerLease(WorkerLease&&) noexcept;
  WorkerLease& operator=(WorkerLease&&) noexcept;
  ~WorkerLease();

  // Renews the lease for `term` from now when this holder has it (the same
  // generation), or takes it when no one has it or its term is over (the
  // next generation, which fences the writes of every earlier one). When
  // another holds it, `held` is false and `holder` names them.
  [[nodiscard]] std::expected<LeaseView, StoreError> claim(
      std::chrono::milliseconds term = LEASE_TERM);

  // Ends this holder's term now, so that another takes over at its next
  // claim rather than after the term; nothing when another holds it.
  [[nodiscard]] std::expected<void, StoreError> release();

 private:
  explicit WorkerLease(std::unique_ptr<detail::LeaseConnection> connection);
  std::unique_ptr<detail::LeaseConnection> connection_;
};

}  // namespace service::sync::recipient_store
