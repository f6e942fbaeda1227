// The lossless row form: JSON Lines, one
// {"row_id": "...", "fields": {"column": "text", ...}} object a line.
//
// A pure function over borrowed text; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::tools {

// The rows of `text`, which must stay readable for `capacity` bytes from its
// start (capacity >= text.size() + simdjson's padding). A column left out of
// "fields" is absent from the row; blank lines are no rows. Fails with
// "NAME:LINE[:COLUMN]: what is wrong".
[[nodiscard]] std::expected<std::vector<sync::github_ingest::IngestRow>,
                            std::string>
parse_json_lines(std::string_view name, std::string_view text,
                 std::size_t capacity);

}  // namespace service::tools
