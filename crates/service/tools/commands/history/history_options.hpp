// What `recipient-ingest history` is told on its command line, checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/option_values.hpp"

namespace service::tools {

struct HistoryOptions {
  std::string store{};                              // the recipients' store
  std::string store_schema{"recipient_ingest"};     // of a PostgreSQL store
  std::optional<std::string> key{};                 // one key's history
  std::optional<std::chrono::sys_seconds> since{};  // changes from then on
  std::optional<std::string> field{};               // this field's alone
  std::optional<std::int64_t> since_run{};          // this run and later
  std::optional<std::size_t> limit{};               // the newest N lines
  std::string output{"-"};                          // where the report goes
  ReportKind report{ReportKind::Auto};              // Auto, Json or Text
};

}  // namespace service::tools
