// What `recipient-ingest history` is told on its command line, checked.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/option_values.hpp"

namespace service::tools {

struct HistoryOptions {
  std::string store{};                              // the recipients' store
  std::optional<std::string> key{};                 // one key's versions
  std::optional<std::chrono::sys_seconds> since{};  // changes from then on
  std::string output{"-"};                          // where the report goes
  ReportKind report{ReportKind::Auto};              // Auto, Json or Text
};

}  // namespace service::tools
