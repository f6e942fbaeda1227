// What a store's header says about it, and its migration to this build's
// schema (schema.hpp holds the steps). Private to the store.
#pragma once

#include <cstdint>
#include <expected>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/errors.hpp"

namespace service::sync::recipient_store::detail {

// The application id, schema version and number of tables, read without
// writing anything.
struct Inspection {
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
  std::int64_t tables = 0;
  std::int64_t store_tables = 0;
};

// The store's Inspection, or the StoreError of the read that failed.
[[nodiscard]] std::expected<Inspection, StoreError> inspect(StoreConnection& c);
// Takes the store to SCHEMA_VERSION in one transaction; a second process
// doing the same at once finds the work done under the lock.
[[nodiscard]] std::expected<void, StoreError> migrate(StoreConnection& c);

}  // namespace service::sync::recipient_store::detail
