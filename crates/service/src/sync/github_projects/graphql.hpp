// The GraphQL documents the GitHub source sends, and the JSON it wraps them
// in. Internal to the source; not installed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service::sync::github_projects::detail {

// Items per page, and the nested lists' page sizes. GitHub refuses a query
// whose page sizes, multiplied down the nesting, exceed 500,000 nodes:
// 100 items x 50 values x (20 + 20 + 10 + 10) list entries stays near 305,000.
inline constexpr int ITEMS_PER_PAGE = 100;
inline constexpr int VALUES_PER_ITEM = 50;
inline constexpr int LABELS_PER_VALUE = 20;
inline constexpr int USERS_PER_VALUE = 20;
inline constexpr int REVIEWERS_PER_VALUE = 10;
inline constexpr int PULL_REQUESTS_PER_VALUE = 10;

// `text` as a JSON string, quotes included.
[[nodiscard]] std::string json_string(std::string_view text);

// One page of the project's items after `cursor` (the first page without
// one, which also asks for the project's field names).
[[nodiscard]] std::string items_request(
    std::string_view owner, int number,
    const std::optional<std::string>& cursor);

// The field values of item `item_id` after `cursor`.
[[nodiscard]] std::string values_request(std::string_view item_id,
                                         std::string_view cursor);

// The list entries after `cursor` of the value of field `field` on item
// `item_id`, whichever kind of list (labels, users, ...) the field holds.
[[nodiscard]] std::string list_request(std::string_view item_id,
                                       std::string_view field,
                                       std::string_view cursor);

}  // namespace service::sync::github_projects::detail
