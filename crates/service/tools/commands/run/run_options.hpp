// What a run of recipient-ingest is told on its command line, checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "cli/option_values.hpp"

namespace service::tools {

// Whether the text report is coloured; Auto colours a terminal unless
// NO_COLOR is set to a non-empty value.
enum class ColorMode { Auto, Always, Never };

// --max-removed: at most `count` removed recipients, or with `percent`, at
// most `count` percent of the previously known ones.
struct RemovalLimit {
  std::size_t count{0};
  bool percent{false};

  friend bool operator==(const RemovalLimit&, const RemovalLimit&) = default;
};

// --timeout, --deadline and --max-points: the bounds of reading a GitHub
// project.
struct GitHubBudget {
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // a request
  std::optional<std::chrono::milliseconds> deadline{};  // the whole read
  std::optional<long long> max_points{};  // of GitHub's rate limit
};

struct RunOptions {
  std::string rows{};                      // path of the rows, "-" for stdin
  std::string format{};                    // "tsv", "csv" or "jsonl"
  std::optional<std::string> id_column{};  // the row-id column of TSV/CSV
  std::optional<std::string> previous{};   // previously known recipients
  std::string previous_format{};           // "" (a snapshot) or an export's
  std::string output{"-"};                 // where the document goes
  std::optional<std::string> snapshot{};   // written atomically as well
  // The recipients' store, in place of --previous and --write-snapshot.
  std::optional<std::string> store{};
  std::string store_schema{"recipient_ingest"};  // of a PostgreSQL --store
  bool init_store{false};       // a missing store is created, not an error
  bool summary{false};          // one line on standard error
  bool fail_on_changes{false};  // exit 1 when anything changed
  ReportKind report{ReportKind::Auto};          // the form of the output
  ColorMode color{ColorMode::Auto};             // colours in the text report
  std::optional<RemovalLimit> max_removed{};    // refuse to remove more
  std::optional<std::size_t> max_input_size{};  // bytes per input file
  double wait_lock{0};                          // seconds to wait for its lock
  std::optional<std::string> github{};  // "OWNER/NUMBER" in place of rows
  std::string github_endpoint{"https://api.github.com"};
  std::optional<std::string> token_file{};  // when no token is in the env
  std::size_t threads{0};                   // mapping the rows; 0 is every core
  // For scheduled runs:
  bool quiet{false};                // standard error gets errors only
  bool previous_missing_ok{false};  // no --previous file yet: start empty
  bool first_run_unchanged{false};  // such a start is no change to fail on
  // For the files people have:
  std::optional<char> delimiter{};  // TSV and CSV: between cells
  std::string encoding{};           // ROWS and a previous export; "" UTF-8
  // For reports:
  bool markdown_values{false};  // Markdown shows unwatched fields' values
  GitHubBudget github_budget{};
};

}  // namespace service::tools
