// recipient-ingest's GitHub input: the rows of a project read through the
// GitHub Projects source, the token found the way the GitHub CLI finds it,
// and the refusal of the CLI's own JSON export.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "notices.hpp"
#include "report.hpp"
#include "sync/github_ingest.hpp"

namespace service::tools {

// The ingest over project `options.github` ("OWNER/NUMBER"), or the one line
// that says why not (naming the project). Says on standard error how many
// items the token could not see; sets `figures` to what the read cost. The
// process is not dumpable from here on: a core file would hold the token.
[[nodiscard]] std::expected<NoticedOutcome, std::string> ingest_github_project(
    const Options& options,
    std::span<const sync::github_ingest::Recipient> previous,
    std::optional<SourceFigures>& figures);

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

// "OWNER/NUMBER" from what `--github` was given: that form, or a project's
// URL as a browser shows it (https://github.com/orgs/OWNER/projects/NUMBER,
// .../users/OWNER/projects/NUMBER, with anything after the number). NUMBER is
// a whole number from 1; OWNER a login (letters, digits, '-', '_', '.').
// Otherwise the usage message.
[[nodiscard]] std::expected<std::string, std::string> github_project(
    std::string_view text);

// A refusal when `text`, read from the file that messages call `name`,
// looks like the output of `gh project item-list --format json`, whose member
// names do not match the project's field names. Only the bytes already read
// are looked at: a pipe or a FIFO cannot be read twice.
[[nodiscard]] std::optional<std::string> gh_item_list_refusal(
    std::string_view name, std::string_view text);

}  // namespace service::tools
