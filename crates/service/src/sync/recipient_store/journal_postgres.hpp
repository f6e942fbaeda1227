// What the delivery journal's PostgreSQL engine shares with the worker lease,
// whose row lives among the journal's tables: a connection set up for them,
// the tables made or checked, and libpq's failures in the journal's words.
// Private to the store.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/postgres.hpp"

namespace service::sync::recipient_store::detail {

struct JournalSession {
  PgConnection db;
  std::string shown;   // the address without secrets, and the schema
  std::string schema;  // quoted, for the SQL
};

// Connects to `conninfo` and sets the session up (synchronous_commit on,
// every lock wait and statement bounded by `wait`), then makes the journal's
// tables and the lease's row in `schema` when missing, or checks that they
// are a journal this build reads. `shown` names the database in messages.
[[nodiscard]] std::expected<JournalSession, StoreError> open_journal_session(
    const std::string& conninfo, const std::string& shown,
    const std::string& schema, std::chrono::milliseconds wait);

// `failure` while `doing`, in the journal's words, naming `shown`.
[[nodiscard]] StoreError journal_failure(const std::string& shown,
                                         const PgFailure& failure,
                                         std::string_view doing);

// Whether `name` is one of the journal's tables, which share the store's
// schema and which the store therefore takes for none of another program's.
[[nodiscard]] bool is_journal_table(std::string_view name);

// `sql` with each `@` replaced by the quoted `schema`.
[[nodiscard]] std::string in_schema(std::string_view sql,
                                    const std::string& schema);

}  // namespace service::sync::recipient_store::detail
