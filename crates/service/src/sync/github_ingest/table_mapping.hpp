// Mapping a whole table on several threads: ranges of rows at once, joined
// in row order, so the result is that of one `map_rows` over the table.
//
// A pure function over a borrowed table; safe from any thread.
#pragma once

#include <cstddef>

#include "sync/github_ingest/mapping.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::sync::github_ingest {

// The cores this process may run on (its CPU affinity), at least 1.
[[nodiscard]] std::size_t usable_cores();

// `map_rows(table)` on up to `threads` threads (0: `usable_cores()`). Small
// tables take fewer threads, down to the caller's alone.
[[nodiscard]] MappedRows map_table(const RowTable& table, std::size_t threads);

}  // namespace service::sync::github_ingest
