/*
 * Builds a table of text cells row by row and reads it back. Ids and cell texts are spans into one
 * shared string, held as offsets so that they stay valid when the string grows. Cells of all rows
 * lie in one flat list, and each row keeps only the end of its part. Text is appended first, then
 * its span is given to a row or cell, and a cell goes to the newest row.
 */
#include "sync/github_ingest/table.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace service::sync::github_ingest {

void RowTable::reserve(std::size_t rows, std::size_t cells) {
  ids_.reserve(rows);
  cell_ends_.reserve(rows);
  cells_.reserve(cells);
}

TextSpan RowTable::append_text(std::string_view text) {
  const TextSpan span{.offset = text_.size(), .size = text.size()};
  text_.append(text);
  return span;
}

std::expected<std::size_t, TableError> RowTable::add_column(std::string name) {
  if (column_index_.contains(name)) {
    return std::unexpected(TableError::DuplicateColumn);
  }
  // Cells store their column in 32 bits.
  if (columns_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TableError::TooManyColumns);
  }
  column_index_.emplace(name, columns_.size());
  columns_.push_back(std::move(name));
  // Rows are counted from one here, so 0 means that no row has a cell in this column yet.
  filled_up_to_.push_back(0);
  return columns_.size() - 1;
}

std::expected<void, TableError> RowTable::add_row(TextSpan id) {
  if (!within_text(id)) return std::unexpected(TableError::OutsideText);
  ids_.push_back(id);
  // The row starts empty, ending where the row before it ends.
  cell_ends_.push_back(cells_.size());
  return {};
}

std::expected<void, TableError> RowTable::add_cell(std::size_t column,
                                                   TextSpan text) {
  // Every check comes before the first write, so a refused cell leaves the table unchanged.
  if (ids_.empty()) return std::unexpected(TableError::NoRow);
  if (column >= columns_.size()) {
    return std::unexpected(TableError::NoSuchColumn);
  }
  // Holds the row count at the column's last cell: after a cell in the third row it is 3, and a
  // second one is refused until a fourth row is added.
  if (filled_up_to_[column] == ids_.size()) {
    return std::unexpected(TableError::CellTwice);
  }
  if (!within_text(text)) return std::unexpected(TableError::OutsideText);
  if (text.size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TableError::CellTooLong);
  }
  cells_.push_back({.offset = text.offset,
                    .size = static_cast<std::uint32_t>(text.size),
                    .column = static_cast<std::uint32_t>(column)});
  ++cell_ends_.back();
  filled_up_to_[column] = ids_.size();
  return {};
}

std::optional<std::size_t> RowTable::find_column(std::string_view name) const {
  const auto found = column_index_.find(name);
  if (found == column_index_.end()) return std::nullopt;
  return found->second;
}

std::string_view RowTable::row_id(std::size_t row) const noexcept {
  const TextSpan id = ids_[row];
  return std::string_view(text_).substr(id.offset, id.size);
}

std::span<const TableCell> RowTable::cells(std::size_t row) const noexcept {
  // With ends 2, 2, 5, row 1 is empty and row 2 has cells 2 to 4. `row` is not checked and must
  // exist.
  const std::size_t begin = row == 0 ? 0 : cell_ends_[row - 1];
  return std::span(cells_).subspan(begin, cell_ends_[row] - begin);
}

std::optional<std::string_view> RowTable::cell(
    std::size_t row, std::size_t column) const noexcept {
  for (const TableCell& present : cells(row)) {
    if (present.column == column) return text_of(present);
  }
  return std::nullopt;
}

bool RowTable::within_text(TextSpan span) const noexcept {
  // Written so that no sum can wrap.
  return span.offset <= text_.size() && span.size <= text_.size() - span.offset;
}

RowTable table_of(std::span<const IngestRow> rows) {
  std::size_t text_size = 0;
  std::size_t cell_count = 0;
  for (const IngestRow& row : rows) {
    text_size += row.row_id.size();
    for (const auto& [column, text] : row.fields) text_size += text.size();
    cell_count += row.fields.size();
  }
  std::string text;
  text.reserve(text_size);
  RowTable table(std::move(text));
  table.reserve(rows.size(), cell_count);
  // Every call below succeeds: each row's columns are distinct, every span
  // is the table's own, and cells are far below 4 GiB.
  for (const IngestRow& row : rows) {
    (void)table.add_row(table.append_text(row.row_id));
    for (const auto& [column, cell] : row.fields) {
      // Columns are numbered in the order in which the rows first name them.
      std::optional<std::size_t> index = table.find_column(column);
      if (!index) index = table.add_column(column).value_or(0);
      (void)table.add_cell(*index, table.append_text(cell));
    }
  }
  return table;
}

}  // namespace service::sync::github_ingest
