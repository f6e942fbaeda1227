#include "file_row_source.hpp"

#include <gtest/gtest.h>

#include <string>

namespace service::tools {
namespace {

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

  const auto csv = source.fetch_rows("csv", DATA + "/export.csv");
  const auto jsonl = source.fetch_rows("jsonl", DATA + "/export.jsonl");
  ASSERT_TRUE(csv.has_value()) << csv.error();
  ASSERT_TRUE(jsonl.has_value()) << jsonl.error();
  EXPECT_EQ(*csv, *jsonl);
}

TEST(FileRowSource, ReportsEachFailureAsItsKind) {
  FileRowSource source;
  EXPECT_EQ(source.fetch_rows("tsv", DATA + "/no_such_file.tsv"),
            std::unexpected(SourceError(NotFound{})));
  EXPECT_EQ(source.fetch_rows("xml", DATA + "/short_rows.tsv"),
            std::unexpected(SourceError(Transport{
                "unknown row format \"xml\" (expected tsv, csv or jsonl)"})));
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
