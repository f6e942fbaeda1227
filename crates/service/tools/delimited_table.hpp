// Tables of delimited text: the tab-separated export of a project view and
// RFC 4180 comma-separated files. The first row names the columns.
//
// Pure functions over borrowed text or owned input; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input_text.hpp"
#include "sync/github_ingest/records.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::tools {

struct DelimitedOptions {
  char delimiter{'\t'};                    // '\t' for TSV, ',' for CSV
  std::optional<std::string> id_column{};  // whose cell is the row id
  // Where the delimiter came from ("--delimiter", "the header line"), said
  // when the header names no key column; empty for a format's own.
  std::string delimiter_origin{};
};

// The delimiter of a CSV file as its header line (the first line of `text`)
// shows it: whichever of ',', ';' and tab occurs most outside quotes, ',' on
// a tie or when none does. Spreadsheets set to many locales save ';'.
[[nodiscard]] char detect_delimiter(std::string_view text);

// How messages show a delimiter: "','", "';'", "tab".
[[nodiscard]] std::string delimiter_name(char delimiter);

// The data rows of `text` (UTF-8, without a byte-order mark). Every header
// column is present in a row that reaches it, an empty cell as empty text;
// a short row lacks the columns it does not reach; blank lines are no rows.
// A row's id is its `id_column` cell, which must differ in every row, else
// its 1-based data-row number. Fails with "NAME:LINE[:COLUMN]: what is wrong".
//
// The table form adopts the buffer of `input` (its cells are views into it),
// with the same rows and errors.
[[nodiscard]] std::expected<sync::github_ingest::RowTable, std::string>
read_delimited_table(InputText input, const DelimitedOptions& options);

[[nodiscard]] std::expected<std::vector<sync::github_ingest::IngestRow>,
                            std::string>
parse_delimited(std::string_view name, std::string_view text,
                const DelimitedOptions& options);

}  // namespace service::tools
