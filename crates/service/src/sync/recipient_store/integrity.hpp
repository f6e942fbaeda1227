// SQLite's page check of a store, as the store and its backups run it.
// Private to the store.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/sqlite.hpp"

namespace service::sync::recipient_store::detail {

// The first damage SQLite's page check finds in `db`, none when it is whole.
[[nodiscard]] SqliteResult<std::optional<std::string>> first_damage(
    Connection& db);
// StoreError Corrupt for `damage`, else `failure` as one of `c`.
[[nodiscard]] std::expected<void, StoreError> integrity_result(
    const StoreConnection& c,
    const SqliteResult<std::optional<std::string>>& damage);

}  // namespace service::sync::recipient_store::detail
