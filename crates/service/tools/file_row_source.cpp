/*
 * Reads a table file or standard input into a `RowTable`, and copies that table into `IngestRow`s
 * for the row source's fetch. The path runs one way: read the bytes, convert them when an encoding
 * is given, turn away unusable text, then let the parser for the format take over the buffer.
 * Failures leave as a `SourceError`, with parser messages wrapped in `Transport`. No state is kept
 * between calls beyond the source's two settings.
 */
#include "file_row_source.hpp"

#include <new>
#include <utility>

#include "delimited_table.hpp"
#include "github_input.hpp"
#include "input_text.hpp"
#include "json_lines.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::IngestRow;
using sync::github_ingest::NotFound;
using sync::github_ingest::RowTable;
using sync::github_ingest::SourceError;
using sync::github_ingest::Transport;
using sync::github_ingest::Unauthorized;

// Only a broken read keeps its message; the other two kinds are told by type alone, so their text
// is dropped here.
SourceError source_error(ReadError error) {
  switch (error.failure) {
    case ReadFailure::NotFound:
      return NotFound{};
    case ReadFailure::Unauthorized:
      return Unauthorized{};
    case ReadFailure::Broken:
      break;
  }
  return Transport{std::move(error.message)};
}

}  // namespace

FileRowSource::FileRowSource(std::optional<std::string> id_column,
                             std::size_t input_limit)
    : FetchOnlyRowSource(std::string(FILE_SOURCE_NAME)),
      id_column_(std::move(id_column)),
      input_limit_(input_limit) {}

std::expected<std::vector<IngestRow>, SourceError> FileRowSource::fetch_rows(
    std::string_view format, std::string_view path) {
  auto table = read_row_table(format, path, id_column_, input_limit_);
  if (!table) return std::unexpected(std::move(table.error()));
  try {
    // The table is still alive while its rows are copied, so both are in memory at once and this
    // step can run out after parsing succeeded.
    return rows_of(*table);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        Transport{display_name(path) + ": out of memory holding the rows"});
  }
}

std::expected<RowTable, SourceError> read_row_table(
    std::string_view format, std::string_view path,
    const std::optional<std::string>& id_column, std::size_t input_limit) {
  // Delimiter and encoding keep their defaults, so CSV is detected from its header and the input
  // is taken as UTF-8.
  return read_row_table(format, path,
                        {.id_column = id_column, .input_limit = input_limit});
}

std::expected<RowTable, SourceError> read_row_table(
    std::string_view format, std::string_view path,
    const TableReading& reading) {
  // Checked before any reading, so a wrong format does not use up standard input.
  const bool delimited = format == "tsv" || format == "csv";
  if (!delimited && format != "jsonl") {
    return std::unexpected(Transport{"unknown row format \"" +
                                     std::string(format) +
                                     "\" (expected tsv, csv or jsonl)"});
  }
  // Numbered rows append their ids: room for them spares the table a copy
  // of the input (rows of the usual export run to 100 bytes and more).
  auto input = read_input(path, reading.input_limit,
                          delimited && !reading.id_column ? 0.125 : 0);
  if (!input) return std::unexpected(source_error(std::move(input.error())));
  if (!reading.encoding.empty()) {
    // The converted text arrives in a new buffer, without the spare room asked for above.
    input = converted_to_utf8(*input, reading.encoding);
    if (!input) return std::unexpected(source_error(std::move(input.error())));
  }
  if (auto refusal = gh_item_list_refusal(input->name(), input->text())) {
    return std::unexpected(Transport{std::move(*refusal)});
  }
  // Must follow the conversion, since it judges the bytes that the parser will see.
  if (auto invalid = find_invalid_utf8(input->name(), input->text())) {
    return std::unexpected(Transport{std::move(*invalid)});
  }
  // Copied now because the parsers below take `input` by move, and the handler at the end still
  // needs the name.
  const std::string name = input->name();
  try {
    std::expected<RowTable, std::string> table;
    if (delimited) {
      DelimitedOptions options{.delimiter = format == "tsv" ? '\t' : ',',
                               .id_column = reading.id_column};
      // A given delimiter wins for TSV too. Otherwise a CSV header of `a;b;c` selects ';', while
      // TSV keeps its tab and an empty origin.
      if (reading.delimiter) {
        options.delimiter = *reading.delimiter;
        options.delimiter_origin = "--delimiter";
      } else if (format == "csv") {
        options.delimiter = detect_delimiter(input->text());
        options.delimiter_origin = "the header line";
      }
      table = read_delimited_table(std::move(*input), options);
    } else {
      table = read_json_lines_table(std::move(*input));
    }
    if (!table) return std::unexpected(Transport{std::move(table.error())});
    return std::move(*table);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        Transport{name + ": out of memory holding the rows"});
  }
}

// A column that a short row does not reach gets no entry in `fields`, whereas an empty cell gets
// one with empty text.
std::vector<IngestRow> rows_of(const RowTable& table) {
  std::vector<IngestRow> rows(table.row_count());
  const auto names = table.column_names();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].row_id = table.row_id(i);
    const auto cells = table.cells(i);
    rows[i].fields.reserve(cells.size());
    for (const auto& cell : cells) {
      rows[i].fields.emplace(names[cell.column], table.text_of(cell));
    }
  }
  return rows;
}

}  // namespace service::tools
