// What the GitHub source checks before any request: the project's number,
// and that the endpoint is one the token may be sent to. Internal to the
// source; not installed.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace service::sync::github_projects::detail {

// `text` as a project number: decimal digits alone, no sign, above 0.
[[nodiscard]] std::optional<int> project_number(std::string_view text);

// The endpoint's GraphQL URL, or why the token may not be sent there: an
// https:// URL with a host, or plain http:// to localhost, [::1] or an
// address in 127.0.0.0/8.
[[nodiscard]] std::expected<std::string, std::string> graphql_url(
    std::string_view endpoint);

}  // namespace service::sync::github_projects::detail
