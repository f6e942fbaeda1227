#include "delimited_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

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

// Only the header line counts, and a delimiter inside a quoted name does
// not; ',' wins a tie, as the format's own.
TEST(DetectDelimiter, GoesByTheHeaderLineOutsideQuotes) {
  struct Case {
    std::string text;
    char delimiter;
  };
  const std::vector<Case> cases = {
      {"Title,Purpose\nA;B;C;D\n", ','},
      {"Title;Purpose;Status\n", ';'},
      {"Title\tPurpose\n", '\t'},
      {"\"Title, or name\";Purpose\n", ';'},
      {"Title;Purpose,Status\n", ','},
      {"Title\n", ','},
      {"", ','},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detect_delimiter(c.text), c.delimiter);
  }
}

}  // namespace
}  // namespace service::tools
