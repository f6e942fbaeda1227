// The ingest keeps no state, so threads that share one source and one
// previous list must each get exactly what a call on its own gets. Run under
// ThreadSanitizer this also shows that nothing in the module races.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/in_memory_row_source.hpp"
#include "sync/github_ingest.hpp"

namespace service::sync::github_ingest {
namespace {

// Rows that go through every path of the mapping: keys from URLs and titles,
// repeated keys, rows without a key, cells that are trimmed, split, looked
// up in the palette or copied.
std::vector<IngestRow> varied_rows(int count) {
  std::vector<IngestRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    IngestRow& row = rows.emplace_back();
    row.row_id = "row " + std::to_string(i);
    const std::string n = std::to_string(i % 500);
    switch (i % 4) {
      case 0:
        row.fields.emplace(column::GITHUB_PROFILE_URL,
                           " https://GitHub.com/User" + n + "/ ");
        break;
      case 1:
        row.fields.emplace(column::TITLE, "\u3000Title " + n + " ");
        break;
      case 2:
        row.fields.emplace(column::GITHUB_PROFILE_URL, "https://example.org/x");
        break;
      default:
        row.fields.emplace(column::GITHUB_PROFILE_URL,
                           "https://github.com/" + n);
        row.fields.emplace(column::TITLE, "unused");
        break;
    }
    row.fields.emplace(column::DISCORD_USERNAME, "name " + n);
    row.fields.emplace(column::PURPOSE, i % 3 == 0 ? " " : "purpose");
    row.fields.emplace(column::PURPOSE_COLOR, i % 2 == 0 ? "GREEN" : "green");
    row.fields.emplace(column::PRODUCT_NAMES, "a, ,b," + n);
  }
  return rows;
}

TEST(Concurrency, EightThreadsShareOneSourceAndOnePreviousList) {
  constexpr int THREADS = 8;
  constexpr int CALLS_PER_THREAD = 4;
  auto source = with_rows(InMemoryRowSource{}, "p", "v", varied_rows(2'000));
  const SourceKeyPair key_pair{"p", "v"};

  // Previous recipients from a smaller table: some keys stay, some change,
  // some are new and some are gone.
  auto old_source = with_rows(InMemoryRowSource{}, "p", "v", varied_rows(300));
  auto old_outcome = ingest_recipients(old_source, key_pair, {});
  ASSERT_TRUE(old_outcome.has_value()) << old_outcome.error();
  std::vector<Recipient> previous = std::move(old_outcome->recipients);
  previous.push_back({.source_row_id = "gone", .recipient_key = "gone"});

  const auto expected = ingest_recipients(source, key_pair, previous);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  ASSERT_FALSE(expected->changes.new_recipients.empty());
  ASSERT_FALSE(expected->changes.changed_recipients.empty());
  ASSERT_FALSE(expected->changes.removed_recipients.empty());

  // Results are compared on this thread once all are in, so that only the
  // module runs concurrently; the latch starts the calls together.
  using Result = std::expected<IngestOutcome, SourceError>;
  std::vector<std::vector<Result>> results(THREADS);
  std::latch start(THREADS);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int call = 0; call < CALLS_PER_THREAD; ++call) {
          results[static_cast<std::size_t>(t)].push_back(
              ingest_recipients(source, key_pair, previous));
        }
      });
    }
  }
  for (int t = 0; t < THREADS; ++t) {
    for (int call = 0; call < CALLS_PER_THREAD; ++call) {
      SCOPED_TRACE("thread " + std::to_string(t) + ", call " +
                   std::to_string(call));
      const Result& result =
          results[static_cast<std::size_t>(t)][static_cast<std::size_t>(call)];
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(*result == *expected);
    }
  }
}

// The rows as a table, every text appended in row order.
RowTable as_table(const std::vector<IngestRow>& rows) {
  RowTable table;
  for (const IngestRow& row : rows) {
    if (!table.add_row(table.append_text(row.row_id))) std::abort();
    for (const auto& [name, text] : row.fields) {
      std::optional<std::size_t> column = table.find_column(name);
      if (!column) column = table.add_column(name).value();
      if (!table.add_cell(*column, table.append_text(text))) std::abort();
    }
  }
  return table;
}

TEST(Concurrency, ThreadsMappingRangesOfOneTableGiveTheWholeResult) {
  constexpr std::size_t THREADS = 8;
  const std::vector<IngestRow> rows = varied_rows(2'001);
  const RowTable table = as_table(rows);
  const std::size_t step = (rows.size() + THREADS - 1) / THREADS;

  std::vector<MappedRows> parts(THREADS);
  std::latch start(THREADS);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        parts[t] = map_rows(table, t * step, step);
      });
    }
  }
  MappedRows joined;
  for (MappedRows& part : parts) {
    std::ranges::move(part.recipients, std::back_inserter(joined.recipients));
    std::ranges::move(part.warnings, std::back_inserter(joined.warnings));
  }
  EXPECT_TRUE(joined == map_rows(std::span<const IngestRow>(rows)));
}

}  // namespace
}  // namespace service::sync::github_ingest
