/*
 * Checks that mapping a table on several threads gives exactly what one `map_rows` call over the
 * whole table gives, with recipients and warnings in the same order.
 */
#include "sync/github_ingest/table_mapping.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace service::sync::github_ingest {
namespace {

// Enough rows for several ranges; every seventh gives no key (a warning), so
// that the joined lists must keep both orders.
RowTable table_of_rows(std::size_t rows) {
  RowTable table;
  const std::size_t title = *table.add_column("Title");
  const std::size_t url = *table.add_column("github_profile_url");
  const std::size_t names = *table.add_column("product_names");
  for (std::size_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(table.add_row(table.append_text(std::to_string(i + 1))));
    // Rows 0, 7, 14 and so on keep their id but get no cells.
    if (i % 7 == 0) continue;
    EXPECT_TRUE(
        table.add_cell(title, table.append_text("T " + std::to_string(i))));
    // Rows 3, 6 and 9 get a profile URL, while row 21 was already skipped above; the others have
    // only a title and names.
    if (i % 3 == 0) {
      EXPECT_TRUE(table.add_cell(
          url, table.append_text("https://github.com/U" + std::to_string(i))));
    }
    EXPECT_TRUE(table.add_cell(names, table.append_text("a, b ,")));
  }
  return table;
}

TEST(MapTable, GivesTheMapOfTheWholeTableOnAnyThreadCount) {
  // Five rows are fewer than 7 or 64 threads, and an empty table must work with every count, 0
  // included.
  for (const std::size_t rows :
       {std::size_t{0}, std::size_t{5}, std::size_t{50001}}) {
    const RowTable table = table_of_rows(rows);
    const MappedRows whole = map_rows(table);
    for (const std::size_t threads : {0, 1, 2, 3, 7, 64}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(threads) +
                   " threads");
      EXPECT_EQ(map_table(table, threads), whole);
    }
  }
}

}  // namespace
}  // namespace service::sync::github_ingest
