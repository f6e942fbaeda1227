// The rows of a run as one `RowTable`: read from an exported table ("tsv",
// "csv" or "jsonl", "-" for standard input; the JSON of the GitHub CLI's
// `gh project item-list` refused), or put together from the rows of a row
// source. Everything after the read works on the table alone.
//
// Plain functions; safe from any thread (reading standard input excepted).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/input_text.hpp"
#include "sync/github_ingest/records.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::tools {

// How a table file is read, beyond its format.
struct TableReading {
  std::optional<std::string> id_column{};          // whose cell is a row's id
  std::size_t input_limit{default_input_limit()};  // bytes at most
  // Between cells: TSV's tab, CSV's detected from its header line.
  std::optional<char> delimiter{};
  std::string encoding{};  // "" for UTF-8; else converted from it by ICU
};

// The table of the file at `path` in `format`. A TSV or CSV row's id is its
// `reading.id_column` cell, else its 1-based data-row number. Fails as
// `read_input` does, and with Broken and "FILE:LINE[:COLUMN]: what is wrong"
// when parsing fails (input that is not UTF-8 included), "FILE: what is
// wrong" when memory runs out or the file is the GitHub CLI's JSON, or the
// formats there are when `format` is none of them.
[[nodiscard]] std::expected<sync::github_ingest::RowTable, ReadError>
read_row_table(std::string_view format, std::string_view path,
               const TableReading& reading);

// The ingest module's, for the rows of a row source.
using sync::github_ingest::table_of;

}  // namespace service::tools
