// Builds the rows that tests hand to the ingest. Pure; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::sync::github_ingest {

// A row with `id` and `cells` (column name, text); a column named twice
// keeps its last text.
[[nodiscard]] inline IngestRow make_row(
    std::string id, std::vector<std::pair<std::string, std::string>> cells) {
  IngestRow row{.row_id = std::move(id)};
  for (auto& [column_name, text] : cells) {
    row.fields.insert_or_assign(std::move(column_name), std::move(text));
  }
  return row;
}

}  // namespace service::sync::github_ingest
