#include "delimited_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace service::tools {
namespace {

// A cell of several MiB reaches libcsv in many pieces, its doubled quotes
// split across them; growing libcsv's buffer by a small block would copy it
// quadratically (minutes under ASan) where realloc cannot grow in place.
TEST(DelimitedTable, ReadsAHugeQuotedCellWhole) {
  std::string cell;
  for (std::size_t i = 0; cell.size() < (std::size_t{4} << 20); ++i) {
    cell += i % 97 == 0 ? "\"" : "x";
    if (i % 4099 == 0) cell += "\r\n";
  }
  std::string quoted;
  for (const char c : cell) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  const std::string text = "Title,big\r\nA,\"" + quoted + "\"\r\nB,b\r\n";
  const auto rows = parse_delimited("big.csv", text, {.delimiter = ','});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].fields.at("big") == cell);
  EXPECT_EQ((*rows)[1].row_id, "2");
  EXPECT_EQ((*rows)[1].fields.at("big"), "b");
}

// A header without a key column is named in the message, which stays one
// bounded line however many and however long its names are.
TEST(DelimitedTable, BoundsTheMessageOnAHeaderWithoutKeyColumns) {
  std::string header;
  for (int i = 0; i < 300; ++i) {
    header +=
        (i == 0 ? "" : "\t") + std::string(100, '\x1b') + std::to_string(i);
  }
  const auto rows =
      parse_delimited("wide.tsv", header + "\n", {.delimiter = '\t'});
  ASSERT_FALSE(rows.has_value());
  EXPECT_LT(rows.error().size(), 2048u);
  EXPECT_TRUE(rows.error().starts_with(
      "wide.tsv:1: no column \"Title\" or \"github_profile_url\" in the "
      "header, so no row could give a recipient; columns found: \""))
      << rows.error();
  EXPECT_NE(rows.error().find("\"… and "), std::string::npos) << rows.error();
  EXPECT_TRUE(rows.error().ends_with("…")) << rows.error();
}

}  // namespace
}  // namespace service::tools
