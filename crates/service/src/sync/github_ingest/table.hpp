// A table of rows in one text buffer: each column name once, and per row an
// id and the cells it has, each a span of the table's own text.
//
// A reader hands the table its input (the table adopts the buffer) and adds
// spans of it, or appends the text of a cell that needed unescaping; no cell
// costs a heap block of its own. A plain movable, copyable value; like any
// standard container it is safe to read from several threads at once, and a
// table being built must not be read or written by another thread meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::sync::github_ingest {

// Where a text lies within the table's buffer.
struct TextSpan {
  std::size_t offset = 0;  // of the first byte
  std::size_t size = 0;    // in bytes
};

// Why the table refused to take a column or a cell; the table is unchanged.
enum class TableError {
  DuplicateColumn,  // a column of that name is already there
  NoSuchColumn,     // the column index is not below `column_count()`
  NoRow,            // a cell was added before the first row
  CellTwice,        // the current row already has a cell in that column
  OutsideText,      // the span does not lie within the table's text
  CellTooLong,      // a cell of 4 GiB or more
  TooManyColumns,   // 2^32 - 1 columns are there already
};

// One present cell of a row; a column without one is absent in that row.
struct TableCell {
  std::uint64_t offset = 0;  // into the table's text
  std::uint32_t size = 0;    // in bytes
  std::uint32_t column = 0;  // index into `column_names()`
};

class RowTable {
 public:
  RowTable() = default;
  // Adopts `text`, typically the whole input, for spans to point into.
  explicit RowTable(std::string text) : text_(std::move(text)) {}

  // Room for `rows` rows and `cells` present cells in all, when known.
  void reserve(std::size_t rows, std::size_t cells);

  // Copies `text` to the end of the buffer, for a cell or id that is not in
  // the input as it stands. Spans taken before stay valid.
  [[nodiscard]] TextSpan append_text(std::string_view text);

  // Adds a column, absent in every row so far; returns its index. Names are
  // exact and case-sensitive.
  [[nodiscard]] std::expected<std::size_t, TableError> add_column(
      std::string name);

  // Starts a row with the id at `id`; its cells follow with `add_cell`.
  [[nodiscard]] std::expected<void, TableError> add_row(TextSpan id);

  // Gives the last row the cell at `text` in `column`. An empty span makes a
  // present, empty cell.
  [[nodiscard]] std::expected<void, TableError> add_cell(std::size_t column,
                                                         TextSpan text);

  [[nodiscard]] std::size_t row_count() const noexcept { return ids_.size(); }
  [[nodiscard]] std::size_t column_count() const noexcept {
    return columns_.size();
  }
  [[nodiscard]] std::span<const std::string> column_names() const noexcept {
    return columns_;
  }
  // The index of the column named exactly `name`.
  [[nodiscard]] std::optional<std::size_t> find_column(
      std::string_view name) const;

  // The whole buffer; every span and cell of the table lies within it.
  [[nodiscard]] std::string_view text() const noexcept { return text_; }

  // Row `row` (below `row_count()`): its id and its present cells, in the
  // order they were added.
  [[nodiscard]] std::string_view row_id(std::size_t row) const noexcept;
  [[nodiscard]] std::span<const TableCell> cells(
      std::size_t row) const noexcept;
  [[nodiscard]] std::string_view text_of(const TableCell& cell) const noexcept {
    return std::string_view(text_).substr(static_cast<std::size_t>(cell.offset),
                                          cell.size);
  }

  // The cell of `row` in `column`, absent when the row has none.
  [[nodiscard]] std::optional<std::string_view> cell(
      std::size_t row, std::size_t column) const noexcept;

 private:
  [[nodiscard]] bool within_text(TextSpan span) const noexcept;

  std::string text_;
  std::vector<std::string> columns_;
  // Name to index, so that a reader adding the columns of many JSON Lines
  // rows does not search the list each time.
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>
      column_index_;
  std::vector<TextSpan> ids_;
  // Cells of all rows in row order; row i's end at cell_ends_[i].
  std::vector<TableCell> cells_;
  std::vector<std::size_t> cell_ends_;
  // Per column, one past the last row given a cell in it, so that a second
  // cell in the same row is refused without a search.
  std::vector<std::size_t> filled_up_to_;
};

// The rows' ids and present cells as one table, columns in the order they
// are first met; `map_rows` gives the same result over either.
[[nodiscard]] RowTable table_of(std::span<const IngestRow> rows);

}  // namespace service::sync::github_ingest
