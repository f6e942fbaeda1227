// A record's columns bound to a statement and read back from its row: the
// versions' thirteen columns, the current records' packed fields, and the
// SQL function that packs the one into the other; and a change's row read
// back. Private to the store.
#pragma once

#include <optional>

#include "sync/recipient_store/records.hpp"
#include "sync/recipient_store/sqlite.hpp"

namespace service::sync::recipient_store::detail {

// The 13 columns of a record, in the order of Recipient's fields, bound from
// parameter `first` on; its texts are borrowed until the next step.
void bind_record(Statement& statement, int first, const Recipient& record);
// The record in columns `first`... of the current row, into `record`;
// false when a list is damaged.
[[nodiscard]] bool read_record_into(const Statement& statement, int first,
                                    Recipient& record);
// The record in columns `first`... of the current row.
[[nodiscard]] std::optional<Recipient> read_record(const Statement& statement,
                                                   int first);
// A current record's item, key and packed fields, bound from parameter 1;
// the item and key are borrowed until the next step.
void bind_current(Statement& statement, const Recipient& record);
// The current record in columns `first`... (item, key, packed fields), into
// `record`; false when its fields are damaged.
[[nodiscard]] bool read_current_into(const Statement& statement, int first,
                                     Recipient& record);
// The change in the current row's columns: run, its time, key, kind, field,
// old and new value; none when its time or kind is damaged.
[[nodiscard]] std::optional<Change> read_change(const Statement& statement);
// Makes PACK_FUNCTION known to `db`.
[[nodiscard]] SqliteResult<void> add_pack_function(Connection& db);

}  // namespace service::sync::recipient_store::detail
