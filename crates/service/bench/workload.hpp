// Seeded, realistic inputs for the ingest benchmarks: a source table and the
// recipients a previous run would have kept.
//
// The same size and seed always give the same data, so runs compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sync/github_ingest/records.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::sync::github_ingest::bench {

// `count` rows with the thirteen columns mapping reads and three it ignores:
// profile URLs of about 35 bytes in mixed case, some with trailing slashes,
// 18-digit user ids, 32-hex-digit hashes, one to four products. About 2% of
// the rows give no key and 1% repeat the key of an earlier row.
[[nodiscard]] std::vector<IngestRow> generate_rows(std::size_t count,
                                                   std::uint64_t seed);

// The same rows as a table, laid out as a reader of a tab-separated export
// would leave them: one buffer of the ids and cells in row order, each cell
// a span of it. Columns in the order they first appear.
[[nodiscard]] RowTable as_table(std::span<const IngestRow> rows);

// A previous list as long as `current`: 95% of its records again, a tenth of
// those with a change (half in a watched field, half elsewhere), and 5%
// records whose keys are no longer there.
[[nodiscard]] std::vector<Recipient> generate_previous(
    std::span<const Recipient> current, std::uint64_t seed);

}  // namespace service::sync::github_ingest::bench
