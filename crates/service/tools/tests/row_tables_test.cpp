#include "readers/row_tables.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/github_ingest/mapping.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;
using ingest::IngestRow;

const std::string DATA = DATA_DIR;

// The table's rows as the mapping sees them: what a failure shows.
std::vector<IngestRow> rows_of(const ingest::RowTable& table) {
  std::vector<IngestRow> rows(table.row_count());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].row_id = table.row_id(i);
    for (const ingest::TableCell& cell : table.cells(i)) {
      rows[i].fields.emplace(table.column_names()[cell.column],
                             table.text_of(cell));
    }
  }
  return rows;
}

std::vector<IngestRow> read_rows(std::string_view format,
                                 const std::string& path) {
  const auto table = read_row_table(format, path, {});
  EXPECT_TRUE(table.has_value()) << table.error().message;
  return table ? rows_of(*table) : std::vector<IngestRow>{};
}

TEST(ReadRowTable, ReadsTheRowsOfEachFormatAlike) {
  const std::vector<IngestRow> tsv = read_rows("tsv", DATA + "/short_rows.tsv");
  ASSERT_EQ(tsv.size(), 3u);
  EXPECT_EQ(tsv[1].row_id, "2");
  EXPECT_EQ(tsv[1].fields.size(), 2u);  // a short row lacks the third
  EXPECT_EQ(tsv[1].fields.at("discord_username"), "");

  const std::vector<IngestRow> csv = read_rows("csv", DATA + "/export.csv");
  EXPECT_FALSE(csv.empty());
  EXPECT_EQ(csv, read_rows("jsonl", DATA + "/export.jsonl"));
}

std::string written(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

IngestRow row(std::string id,
              std::vector<std::pair<std::string, std::string>> cells) {
  IngestRow result{.row_id = std::move(id)};
  for (auto& [column, text] : cells) result.fields.emplace(column, text);
  return result;
}

// The table's cells are views into the input, or text appended after it when
// it had to be unescaped or numbered; either way the rows read as they did.
TEST(ReadRowTable, KeepsEscapedAndPlainTextsApart) {
  struct Case {
    std::string format;
    std::string text;
    std::vector<IngestRow> rows;
  };
  const std::vector<Case> cases = {
      {"jsonl",
       "{\"row_id\": \"r\\u0031\", \"fields\": {\"Ti\\tle\": \"A\\\"da\", "
       "\"x\": \"\", \"y\": \"plain\"}}\n"
       "{\"fields\": {\"y\": \"b\\\\\"}, \"row_id\": \"2\"}\n",
       {row("r1", {{"Ti\tle", "A\"da"}, {"x", ""}, {"y", "plain"}}),
        row("2", {{"y", "b\\"}})}},
      {"csv",
       "Title,x\r\n\"A,\"\"b\"\"\",c\r\nplain,\n\"\",\"q\nr\"\n",
       {row("1", {{"Title", "A,\"b\""}, {"x", "c"}}),
        row("2", {{"Title", "plain"}, {"x", ""}}),
        row("3", {{"Title", ""}, {"x", "q\nr"}})}},
      {"tsv",
       "Title\tx\n\tone\nTwo\n",
       {row("1", {{"Title", ""}, {"x", "one"}}), row("2", {{"Title", "Two"}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string path = written("table." + c.format, c.text);
    EXPECT_EQ(read_rows(c.format, path), c.rows);
  }
}

// Row numbers and unescaped cells are appended while the parser reads the
// same buffer: many tiny rows, each quoted, need more room than the input.
TEST(ReadRowTable, NumbersManyTinyRows) {
  std::string text = "Title,x\n";
  std::vector<IngestRow> rows;
  for (int i = 1; i <= 30000; ++i) {
    text += i % 2 == 0 ? "\"\"\"\",\"a\"\n" : "t,\n";
    rows.push_back(i % 2 == 0
                       ? row(std::to_string(i), {{"Title", "\""}, {"x", "a"}})
                       : row(std::to_string(i), {{"Title", "t"}, {"x", ""}}));
  }
  EXPECT_EQ(read_rows("csv", written("tiny.csv", text)), rows);
}

TEST(ReadRowTable, ReportsEachFailureAsItsKind) {
  struct Case {
    std::string format;
    std::string path;
    ReadFailure failure;
    std::string message;  // only a broken read's is shown
  };
  const std::vector<Case> cases = {
      {"tsv", DATA + "/no_such_file.tsv", ReadFailure::NotFound, ""},
      {"xml", DATA + "/short_rows.tsv", ReadFailure::Broken,
       "unknown row format \"xml\" (expected tsv, csv or jsonl)"},
      {"tsv", DATA + "/long_row.tsv", ReadFailure::Broken,
       DATA + "/long_row.tsv:3: row has 4 cells, more than the header's 3 "
              "columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.path);
    const auto table = read_row_table(c.format, c.path, {});
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().failure, c.failure);
    if (c.failure == ReadFailure::Broken) {
      EXPECT_EQ(table.error().message, c.message);
    }
  }
}

// A project's rows are put into a table once; mapping it gives what mapping
// the rows would, and the rows read back whole, cells in any column order.
TEST(TableOf, HoldsEveryRowWhole) {
  const std::vector<IngestRow> rows = {
      row("1", {{"Title", "Ada"}, {"github_profile_url", ""}}),
      row("2", {}),
      row("3", {{"github_profile_url", "https://github.com/bea"},
                {"Title", ""},
                {"Purpose", "Reading"}}),
  };
  const ingest::RowTable table = table_of(rows);
  EXPECT_EQ(rows_of(table), rows);
  EXPECT_EQ(ingest::map_rows(table), ingest::map_rows(rows));
  EXPECT_EQ(table_of({}).row_count(), 0u);
}

}  // namespace
}  // namespace service::tools
