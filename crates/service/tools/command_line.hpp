// The command line of recipient-ingest, parsed into plain options.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace service::tools {

struct Options {
  std::string rows{};                      // path of the rows, "-" for stdin
  std::string format{};                    // "tsv", "csv" or "jsonl"
  std::optional<std::string> id_column{};  // the row-id column of TSV/CSV
  std::optional<std::string> previous{};   // previously known recipients
  std::string output{"-"};                 // where the document goes
  std::optional<std::string> snapshot{};   // written atomically as well
  bool summary{false};                     // one line on standard error
  bool fail_on_changes{false};             // exit 1 when anything changed
  std::optional<std::string> github{};     // "OWNER/NUMBER" in place of rows
  std::string github_endpoint{"https://api.github.com"};
  std::optional<std::string> token_file{};  // when no token is in the env
};

// Why the command line gives no options to run with: help that was asked for
// (status 0, text for standard output) or a usage error (status 2).
struct CommandLineExit {
  int status{0};
  std::string message{};
};

[[nodiscard]] std::expected<Options, CommandLineExit> parse_command_line(
    int argc, const char* const* argv);

}  // namespace service::tools
