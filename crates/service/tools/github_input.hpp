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
#include "sync/github_ingest.hpp"

namespace service::tools {

// The ingest over project `options.github` ("OWNER/NUMBER"), or the one line
// that says why not (naming the project). Says on standard error how many
// items the token could not see.
[[nodiscard]] std::expected<NoticedOutcome, std::string> ingest_github_project(
    const Options& options,
    std::span<const sync::github_ingest::Recipient> previous);

// The token: GH_TOKEN, else GITHUB_TOKEN, else the first line of
// `token_file`; or the message saying how to give one.
[[nodiscard]] std::expected<std::string, std::string> find_token(
    const std::optional<std::string>& token_file);

// A refusal when `text`, read from the file that messages call `name`,
// looks like the output of `gh project item-list --format json`, whose member
// names do not match the project's field names. Only the bytes already read
// are looked at: a pipe or a FIFO cannot be read twice.
[[nodiscard]] std::optional<std::string> gh_item_list_refusal(
    std::string_view name, std::string_view text);

}  // namespace service::tools
