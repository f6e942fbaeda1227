// The recipients known from the previous run, read from a JSON file: an array
// of recipient objects, or a document this tool wrote (its "recipients").
//
// A plain function that reads one file; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::tools {

// A recipient object has the members of `Recipient`, each at most once;
// "source_row_id" and "recipient_key" are required, an optional text that is
// missing or null is absent, a missing list is empty. Fails with
// "FILE[:LINE:COLUMN]: what is wrong".
[[nodiscard]] std::expected<std::vector<sync::github_ingest::Recipient>,
                            std::string>
read_previous_recipients(std::string_view path);

}  // namespace service::tools
