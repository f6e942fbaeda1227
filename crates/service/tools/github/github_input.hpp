// recipient-ingest's GitHub input: the items of a project read through the
// GitHub Projects source into the table the run maps, with the token found
// the way the GitHub CLI finds it.
//
// Plain functions; the read holds the token for its own duration only.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/ingest_report.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::tools {

// Which project to read, and within what.
struct GitHubRead {
  std::string project{};                    // "OWNER/NUMBER"
  std::string endpoint{};                   // GitHub's API, or a test's server
  std::optional<std::string> token_file{};  // else GH_TOKEN, GITHUB_TOKEN
  std::chrono::milliseconds request_timeout{};
  std::optional<std::chrono::milliseconds> deadline{};  // the whole read
  std::optional<long long> max_points{};  // of GitHub's rate limit
};

// A project's items as rows, and what the read has to say beside them.
struct ProjectRows {
  sync::github_ingest::RowTable table{};
  std::vector<std::string> unreadable_fields{};  // which give no cell
  SourceFigures figures{};  // what the read cost, the items kept hidden
};

// The items of `read.project` in one table, asking only for the columns
// the mapping maps (which include those its notices read); or the one line
// that says why not, naming the project. The process is not dumpable from
// here on: a core file would hold the token.
[[nodiscard]] std::expected<ProjectRows, std::string> read_github_project(
    const GitHubRead& read);

// Why the token from `source` cannot go into a request header (a control
// character, a space or a byte outside ASCII), without showing it; nothing
// when it can.
[[nodiscard]] std::optional<std::string> token_problem(std::string_view token,
                                                       std::string_view source);

// A token and where it came from, for messages: "--token-file FILE",
// "GH_TOKEN" or "GITHUB_TOKEN". The token itself is never shown.
struct FoundToken {
  std::string token{};
  std::string source{};
};

// The token: the first line of `token_file` when one is given (the command
// line wins), else GH_TOKEN, else GITHUB_TOKEN; or the message saying how to
// give one. The file is read up to MAX_TOKEN_FILE bytes, and refused when
// it is a regular file that its group or others may read, as ssh refuses
// such a key.
inline constexpr std::size_t MAX_TOKEN_FILE = 4096;
[[nodiscard]] std::expected<FoundToken, std::string> find_token(
    const std::optional<std::string>& token_file);

}  // namespace service::tools
