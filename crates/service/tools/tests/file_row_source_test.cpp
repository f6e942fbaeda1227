/*
 * Checks the reading of row exports from disk in two ways: through FileRowSource, which gives rows
 * or a typed SourceError, and through read_row_table, whose table rows_of turns into IngestRow
 * values. Some tests read prepared files under DATA; others first write their input to the
 * temporary directory with written. Expected rows are built with row, so a comparison covers the
 * ids, the columns present and their texts.
 */
#include "readers/export_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace service::tools {
namespace {

using sync::github_ingest::IngestRow;
using sync::github_ingest::NotFound;
using sync::github_ingest::SourceError;
using sync::github_ingest::Transport;

const std::string DATA = DATA_DIR;

TEST(FileRowSource, FetchesTheRowsOfEachFormatAlike) {
  FileRowSource source;
  const auto tsv = source.fetch_rows("tsv", DATA + "/short_rows.tsv");
  ASSERT_TRUE(tsv.has_value()) << tsv.error();
  ASSERT_EQ(tsv->size(), 3u);
  EXPECT_EQ((*tsv)[1].row_id, "2");
  EXPECT_EQ((*tsv)[1].fields.size(), 2u);  // a short row lacks the third
  EXPECT_EQ((*tsv)[1].fields.at("discord_username"), "");

  // The two exports must agree as a whole, so ids and the presence of cells count here, not just
  // the texts.
  const auto csv = source.fetch_rows("csv", DATA + "/export.csv");
  const auto jsonl = source.fetch_rows("jsonl", DATA + "/export.jsonl");
  ASSERT_TRUE(csv.has_value()) << csv.error();
  ASSERT_TRUE(jsonl.has_value()) << jsonl.error();
  EXPECT_EQ(*csv, *jsonl);
}

// The stream is a temporary that closes at the end of its statement, so the text is written out
// before the path is returned. Binary mode keeps the \r\n of the inputs as given.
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
    const auto table = read_row_table(c.format, path, std::nullopt);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(rows_of(*table), c.rows);
  }
}

// Row numbers and unescaped cells are appended while the parser reads the
// same buffer: many tiny rows, each quoted, need more room than the input.
TEST(ReadRowTable, NumbersManyTinyRows) {
  std::string text = "Title,x\n";
  std::vector<IngestRow> rows;
  for (int i = 1; i <= 30000; ++i) {
    // An odd row takes 3 bytes of input, yet from row 10001 on its number alone needs 5.
    text += i % 2 == 0 ? "\"\"\"\",\"a\"\n" : "t,\n";
    rows.push_back(i % 2 == 0
                       ? row(std::to_string(i), {{"Title", "\""}, {"x", "a"}})
                       : row(std::to_string(i), {{"Title", "t"}, {"x", ""}}));
  }
  const auto table =
      read_row_table("csv", written("tiny.csv", text), std::nullopt);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(rows_of(*table), rows);
}

TEST(FileRowSource, ReportsEachFailureAsItsKind) {
  FileRowSource source;
  EXPECT_EQ(source.fetch_rows("tsv", DATA + "/no_such_file.tsv"),
            std::unexpected(SourceError(NotFound{})));
  // The file is one the first test reads, so the format's name alone causes this failure.
  EXPECT_EQ(source.fetch_rows("xml", DATA + "/short_rows.tsv"),
            std::unexpected(SourceError(Transport{
                "unknown row format \"xml\" (expected tsv, csv or jsonl)"})));
  // A short row is accepted, as the first test shows, but a long one fails the whole file: its
  // fourth cell has no column to go to.
  EXPECT_EQ(source.fetch_rows("tsv", DATA + "/long_row.tsv"),
            std::unexpected(SourceError(Transport{
                DATA + "/long_row.tsv:3: row has 4 cells, more than the "
                       "header's 3 columns"})));
}

TEST(FileRowSource, RefusesEveryOperationBeyondReading) {
  FileRowSource source;
  const auto refused = std::unexpected(
      SourceError(Transport{"a file row source only fetches rows"}));
  EXPECT_EQ(source.extra_operation_1("a", "b"), refused);
  EXPECT_EQ(source.extra_operation_2("a", "b", "c", "d"), refused);
  EXPECT_EQ(source.extra_operation_3("a", "b"), refused);
  EXPECT_EQ(source.extra_operation_4("a", "b", "c", "d"), refused);
  EXPECT_EQ(source.extra_operation_5("a", "b"), refused);
}

}  // namespace
}  // namespace service::tools
