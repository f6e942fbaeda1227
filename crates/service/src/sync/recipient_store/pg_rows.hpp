// The store's values read back from PostgreSQL's rows: a version's record,
// a current record's packed fields, a run and a change. Private to the
// store.
#pragma once

#include <optional>

#include "sync/recipient_store/postgres.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store::detail {

// The 13 columns of a record from column `first` of row `row`.
[[nodiscard]] std::optional<Recipient> read_record(const PgRows& rows, int row,
                                                   int first);
// A current record's item, key and packed fields from column `first`, into
// `record`; false when its fields are damaged.
[[nodiscard]] bool read_current_into(const PgRows& rows, int row, int first,
                                     Recipient& record);
// A run's 15 columns, as the runs statements select them; none when a time
// is damaged.
[[nodiscard]] std::optional<RunRecord> read_run(const PgRows& rows, int row);
// A change's row: run, its time, key, kind, field, old and new value; none
// when its time or kind is damaged.
[[nodiscard]] std::optional<Change> read_change(const PgRows& rows, int row);

}  // namespace service::sync::recipient_store::detail
