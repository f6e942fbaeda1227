// The recipients known from the previous run, read from a JSON file: an array
// of recipient objects, or a document this tool wrote (its "recipients").
//
// A plain function that reads one file; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "files/input_text.hpp"
#include "sync/github_ingest/records.hpp"

namespace service::tools {

// A recipient object has the members of `Recipient`, each at most once;
// "source_row_id" and "recipient_key" are required, an optional text that is
// missing or null is absent, a missing list is empty. The whole file must
// be JSON, the members of a document that are not read included. Fails with
// "FILE:LINE:COLUMN: what is wrong", or "FILE: what is wrong" when the file
// cannot be opened, holds more than `limit` bytes or memory runs out.
[[nodiscard]] std::expected<std::vector<sync::github_ingest::Recipient>,
                            std::string>
read_previous_recipients(std::string_view path,
                         std::size_t limit = default_input_limit());

// The same for a file already read.
[[nodiscard]] std::expected<std::vector<sync::github_ingest::Recipient>,
                            std::string>
parse_previous_recipients(const InputText& input);

}  // namespace service::tools
