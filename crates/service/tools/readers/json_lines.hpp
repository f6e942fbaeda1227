// The lossless row form: JSON Lines, one
// {"row_id": "...", "fields": {"column": "text", ...}} object a line.
//
// A pure function over owned input; safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "files/input_text.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::tools {

// The rows of the input's text, as a table that adopts the buffer of
// `input`: a cell is a view into it unless its text needed unescaping.
// Columns come in the order they are first seen. A column left out of
// "fields" is absent from the row; blank lines are no rows. Fails with
// "NAME:LINE[:COLUMN]: what is wrong".
[[nodiscard]] std::expected<sync::github_ingest::RowTable, std::string>
read_json_lines_table(InputText input);

}  // namespace service::tools
