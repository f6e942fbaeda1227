#include "sync/github_ingest/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/render.hpp"
#include "support/rows.hpp"
#include "sync/github_ingest/mapping.hpp"

namespace service::sync::github_ingest {
namespace {

using namespace std::string_literals;

// A span of `whole` within the table's text, which starts with `whole`.
TextSpan span_of(std::string_view whole, std::string_view part) {
  return {.offset = static_cast<std::size_t>(part.data() - whole.data()),
          .size = part.size()};
}

TEST(RowTable, KeepsAbsentEmptyAndAppendedCellsApart) {
  const std::string input = "r1\tx\t\tr2";
  RowTable table(input);
  const std::string_view text = table.text();
  ASSERT_EQ(table.add_column("a"), 0u);
  ASSERT_EQ(table.add_column("b"), 1u);
  ASSERT_EQ(table.add_column("c"), 2u);

  ASSERT_TRUE(table.add_row(span_of(text, text.substr(0, 2))));
  ASSERT_TRUE(table.add_cell(1, span_of(text, text.substr(3, 1))));
  ASSERT_TRUE(table.add_cell(0, span_of(text, text.substr(5, 0))));
  // Text appended after spans were taken: they must stay valid however the
  // buffer grew.
  const std::string unescaped(1000, 'u');
  const TextSpan appended = table.append_text(unescaped);
  ASSERT_TRUE(table.add_row(span_of(input, std::string_view(input).substr(6))));
  ASSERT_TRUE(table.add_cell(2, appended));
  ASSERT_TRUE(table.add_row(table.append_text("")));  // no cells at all

  const RowTable copy = table;
  const RowTable moved = std::move(table);
  for (const RowTable* seen : {&copy, &moved}) {
    ASSERT_EQ(seen->row_count(), 3u);
    EXPECT_EQ(seen->row_id(0), "r1");
    EXPECT_EQ(seen->row_id(1), "r2");
    EXPECT_EQ(seen->row_id(2), "");
    EXPECT_EQ(seen->cell(0, 0), ""s);  // present and empty
    EXPECT_EQ(seen->cell(0, 1), "x"s);
    EXPECT_EQ(seen->cell(0, 2), std::nullopt);
    EXPECT_EQ(seen->cell(1, 0), std::nullopt);
    EXPECT_EQ(seen->cell(1, 2), unescaped);
    EXPECT_TRUE(seen->cells(2).empty());
    EXPECT_EQ(seen->find_column("b"), 1u);
    EXPECT_EQ(seen->find_column("B"), std::nullopt);
  }
}

TEST(RowTable, RefusesWhatWouldBreakItsRows) {
  RowTable table("0123456789");
  ASSERT_EQ(table.add_column("a"), 0u);
  struct Case {
    const char* name;
    std::expected<void, TableError> (*attempt)(RowTable&);
    TableError error;
  };
  const Case cases[] = {
      {"cell before any row",
       [](RowTable& t) {
         return t.add_cell(0, {0, 1});
       },
       TableError::NoRow},
      {"id past the end",
       [](RowTable& t) {
         return t.add_row({8, 3});
       },
       TableError::OutsideText},
      {"id whose end wraps around",
       [](RowTable& t) {
         return t.add_row({2, std::size_t(-1)});
       },
       TableError::OutsideText},
      {"column not there",
       [](RowTable& t) {
         if (!t.add_row({0, 1})) std::abort();
         return t.add_cell(1, {0, 1});
       },
       TableError::NoSuchColumn},
      {"cell past the end",
       [](RowTable& t) {
         return t.add_cell(0, {11, 0});
       },
       TableError::OutsideText},
      {"second cell in one column",
       [](RowTable& t) {
         if (!t.add_cell(0, {1, 1})) std::abort();
         return t.add_cell(0, {2, 1});
       },
       TableError::CellTwice},
  };
  // The cases run in order on one table; each refusal must leave it as it
  // was, which the checks after the loop see.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attempt(table), std::unexpected(c.error));
  }
  EXPECT_EQ(table.add_column("a"),
            std::unexpected(TableError::DuplicateColumn));
  ASSERT_EQ(table.row_count(), 1u);
  EXPECT_EQ(table.cell(0, 0), "1"s);
  EXPECT_EQ(table.column_count(), 1u);
  // The next row may fill the column again.
  ASSERT_TRUE(table.add_row({0, 1}));
  EXPECT_TRUE(table.add_cell(0, {3, 1}));
}

// Cell texts that reach every rule of the mapping, a few per column.
const std::array<std::vector<std::string>, 13> COLUMN_TEXTS{{
    {"https://github.com/octocat", "  HTTPS://GitHub.COM/Mona//  ",
     "https://gitlab.com/x", "https://github.com///", "", " \t",
     "https://github.com/a?b=c"},
    {"Title", "  Mona Lisa\u00a0", "", " \u3000 "},
    {"octo", "", " spaced "},
    {"123", ""},
    {"abc", ""},
    {"def", ""},
    {"https://shop.example.com/1", "   ", ""},
    {"Reading ", "  ", ""},
    {"BLUE", "blue", " GREEN", "", "RED"},
    {"-1.25", " ", ""},
    {"+0.75", ""},
    {"a, ,b,", " , ,", "one", ""},
    {"https://x/1,https://x/2", ""},
}};

// Columns the mapping must ignore, some close to the ones it reads.
const std::array<std::string_view, 4> OTHER_COLUMNS{
    "title", "Purpose ", "github_profile_url\u00a0", "Notes"};

constexpr const auto& KNOWN_COLUMNS = MAPPED_COLUMNS;

struct RandomCell {
  std::size_t column;  // index into the table's columns
  std::string text;
};
struct RandomRow {
  std::string id;
  std::vector<RandomCell> cells;  // in the order they are added
};

// The same rows in both forms: `IngestRow`s, and a table whose column
// order, cell order and text layout (span of the adopted input, appended,
// or shared with an earlier equal text) vary from call to call.
struct BothForms {
  std::vector<IngestRow> rows;
  RowTable table;
};

BothForms random_rows(std::mt19937& random, std::size_t count) {
  struct Column {
    std::string name;
    const std::vector<std::string>* texts;  // null: a column mapping ignores
  };
  std::vector<Column> columns;
  for (std::size_t i = 0; i < KNOWN_COLUMNS.size(); ++i) {
    columns.push_back({std::string(KNOWN_COLUMNS[i]), &COLUMN_TEXTS[i]});
  }
  for (std::string_view other : OTHER_COLUMNS) {
    columns.push_back({std::string(other), nullptr});
  }
  // Some tables lack a few known columns altogether.
  std::shuffle(columns.begin(), columns.end(), random);
  columns.resize(columns.size() - random() % 4);

  std::vector<RandomRow> content;
  for (std::size_t r = 0; r < count; ++r) {
    RandomRow& row = content.emplace_back();
    row.id = random() % 8 == 0 ? "" : "row " + std::to_string(random() % 50);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (random() % 4 == 0) continue;  // absent
      const std::vector<std::string>* texts = columns[c].texts;
      row.cells.push_back({c, texts != nullptr
                                  ? (*texts)[random() % texts->size()]
                                  : "other " + std::to_string(random() % 3)});
    }
    std::shuffle(row.cells.begin(), row.cells.end(), random);
  }

  BothForms both;
  for (const RandomRow& row : content) {
    std::vector<std::pair<std::string, std::string>> cells;
    for (const RandomCell& cell : row.cells) {
      cells.emplace_back(columns[cell.column].name, cell.text);
    }
    both.rows.push_back(make_row(row.id, std::move(cells)));
  }

  // About half the texts stand in the input as a reader finds them; the
  // rest are appended later, or share the span of an equal text.
  std::string input;
  std::vector<std::optional<TextSpan>> in_input;
  for (const RandomRow& row : content) {
    for (const std::string* text : {&row.id}) {
      in_input.push_back(std::nullopt);
      if (random() % 2 == 0) {
        in_input.back() = TextSpan{input.size(), text->size()};
        input += *text;
      }
    }
    for (const RandomCell& cell : row.cells) {
      in_input.push_back(std::nullopt);
      if (random() % 2 == 0) {
        in_input.back() = TextSpan{input.size(), cell.text.size()};
        input += cell.text;
      }
    }
  }
  both.table = RowTable(std::move(input));
  RowTable& table = both.table;
  for (const Column& column : columns) {
    if (!table.add_column(column.name)) std::abort();
  }
  std::vector<std::pair<std::string, TextSpan>> seen;
  std::size_t next = 0;
  auto place = [&](const std::string& text) {
    const std::optional<TextSpan> span = in_input[next++];
    if (span) return *span;
    const auto earlier =
        std::find_if(seen.begin(), seen.end(),
                     [&](const auto& entry) { return entry.first == text; });
    if (earlier != seen.end() && random() % 2 == 0) return earlier->second;
    const TextSpan appended = table.append_text(text);
    seen.emplace_back(text, appended);
    return appended;
  };
  for (const RandomRow& row : content) {
    if (!table.add_row(place(row.id))) std::abort();
    for (const RandomCell& cell : row.cells) {
      if (!table.add_cell(cell.column, place(cell.text))) std::abort();
    }
  }
  return both;
}

// Record by record, so that a failure names the first row that differs.
void expect_same(const MappedRows& actual, const MappedRows& expected) {
  ASSERT_EQ(actual.recipients.size(), expected.recipients.size());
  ASSERT_EQ(actual.warnings.size(), expected.warnings.size());
  for (std::size_t i = 0; i < actual.recipients.size(); ++i) {
    ASSERT_EQ(render(actual.recipients[i]), render(expected.recipients[i]))
        << "recipient " << i;
  }
  for (std::size_t i = 0; i < actual.warnings.size(); ++i) {
    ASSERT_EQ(actual.warnings[i], expected.warnings[i]) << "warning " << i;
  }
}

TEST(MapRowsOverTable, GivesWhatTheSameIngestRowsGive) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const BothForms both = random_rows(random, random() % 40);
    const MappedRows expected = map_rows(std::span<const IngestRow>(both.rows));
    expect_same(map_rows(both.table), expected);

    // Consecutive ranges, concatenated, give the whole result; ranges that
    // run past the end are cut at it.
    MappedRows joined;
    const std::size_t step = 1 + random() % 7;
    for (std::size_t first = 0; first <= both.table.row_count() + step;
         first += step) {
      MappedRows part = map_rows(both.table, first, step);
      std::ranges::move(part.recipients, std::back_inserter(joined.recipients));
      std::ranges::move(part.warnings, std::back_inserter(joined.warnings));
    }
    expect_same(joined, expected);
  }
}

TEST(MapRowsOverTable, EmptyTables) {
  RowTable no_columns;
  ASSERT_TRUE(no_columns.add_row(no_columns.append_text("r")));
  const MappedRows mapped = map_rows(no_columns);
  EXPECT_TRUE(mapped.recipients.empty());
  const std::vector<IngestWarning> missing{
      {"r", std::string(MISSING_KEY_MESSAGE)}};
  EXPECT_EQ(mapped.warnings, missing);
  EXPECT_EQ(map_rows(RowTable()), MappedRows{});
  EXPECT_EQ(map_rows(no_columns, 1, 5), MappedRows{});
  EXPECT_EQ(map_rows(no_columns, std::size_t(-1), std::size_t(-1)),
            MappedRows{});
}

}  // namespace
}  // namespace service::sync::github_ingest
