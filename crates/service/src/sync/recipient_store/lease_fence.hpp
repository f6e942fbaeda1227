// The fence of the worker lease (worker_lease.hpp) as a PostgreSQL write of
// the store runs it: the statement, and the error of a write it stopped.
// Private to the store.
#pragma once

#include <cstdint>
#include <string>

#include "sync/recipient_store/errors.hpp"

namespace service::sync::recipient_store::detail {

// The check a PostgreSQL write runs in its own transaction, last before its
// COMMIT, when its store is fenced (Store::fence_writes; $1 the generation,
// `quoted_schema` the store's schema as SQL). One row while the lease still
// has that generation, locked until the commit, so that a takeover waits
// for the commit rather than slip in before it; no row once another server
// took over: the write then rolls back and fails with fenced_error.
[[nodiscard]] std::string lease_fence_sql(const std::string& quoted_schema);

// The error of a write the fence stopped; `shown` names the store.
[[nodiscard]] StoreError fenced_error(const std::string& shown,
                                      std::int64_t generation);

}  // namespace service::sync::recipient_store::detail
