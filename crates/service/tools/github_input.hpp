// recipient-ingest's GitHub input: the rows of a project read through the
// GitHub Projects source, the token found the way the GitHub CLI finds it,
// and the refusal of the CLI's own JSON export.
#pragma once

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

// Why `token` cannot go into a request header (a control character, a space
// or a byte outside ASCII), without showing it; nothing when it can.
[[nodiscard]] std::optional<std::string> token_problem(std::string_view token);

// The token: GH_TOKEN, else GITHUB_TOKEN, else the first line of
// `token_file`; or the message saying how to give one.
[[nodiscard]] std::expected<std::string, std::string> find_token(
    const std::optional<std::string>& token_file);

// A refusal when the file at `path` looks like the output of
// `gh project item-list --format json`, whose member names do not match the
// project's field names.
[[nodiscard]] std::optional<std::string> gh_item_list_refusal(
    std::string_view path);

}  // namespace service::tools
