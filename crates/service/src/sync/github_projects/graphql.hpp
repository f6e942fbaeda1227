// The GraphQL documents the GitHub source sends, and the JSON it wraps them
// in. Internal to the source; not installed.
//
// A read asks the project's fields first, then for each page of items only
// the wanted fields, one alias (f0, f1, ...) each with `fieldValueByName`;
// field names travel as variables, never in the query's text. A read by id
// asks the project's fields again in the same query, to check those it used.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace service::sync::github_projects::detail {

// Items per page and ids per read by id (GitHub's most for both), and the
// first page of a list value's entries.
inline constexpr int ITEMS_PER_PAGE = 100;
inline constexpr int LABELS_PER_VALUE = 20;
inline constexpr int USERS_PER_VALUE = 20;
inline constexpr int REVIEWERS_PER_VALUE = 10;
inline constexpr int PULL_REQUESTS_PER_VALUE = 10;

// What a field's values are, by the field's `dataType`. `Unreadable`: a kind
// whose values the source cannot read (sub-issue progress, parent issue,
// tracks, tracked by, and kinds GitHub adds later).
enum class FieldKind {
  Text,  // TEXT and TITLE
  Number,
  Date,
  SingleSelect,
  Iteration,
  Milestone,
  Repository,
  Labels,
  Users,  // ASSIGNEES
  Reviewers,
  PullRequests,  // LINKED_PULL_REQUESTS
  Unreadable,
};

struct WantedField {
  std::string name{};
  FieldKind kind{FieldKind::Text};

  friend bool operator==(const WantedField&, const WantedField&) = default;
};

[[nodiscard]] FieldKind field_kind(std::string_view data_type);

// Whether values of `kind` are lists, which cost a nested connection.
[[nodiscard]] bool is_list(FieldKind kind);

// The `__typename` of a value of `kind`.
[[nodiscard]] std::string_view value_type_name(FieldKind kind);

// "f0", "f1", ...: the alias of the wanted field at `index` in the queries
// and their answers.
[[nodiscard]] std::string field_alias(std::size_t index);

// The project's id, fields (name and data type) and item count.
[[nodiscard]] std::string fields_request(std::string_view owner, int number);

// One page of the project's items after `cursor` (the first page without
// one), with the values of `fields`, aliased f0, f1, ... in their order.
[[nodiscard]] std::string items_request(
    std::string_view owner, int number,
    const std::optional<std::string>& cursor,
    std::span<const WantedField> fields);

// The items of `ids` (at most ITEMS_PER_PAGE), with each one's project id and
// the values of `fields` as `items_request` asks them; and, as "project", the
// fields (name and data type) of the project `project_id`.
[[nodiscard]] std::string nodes_request(std::string_view project_id,
                                        std::span<const std::string> ids,
                                        std::span<const WantedField> fields);

// The list entries after `cursor` of the value of field `field` on item
// `item_id`, whichever kind of list (labels, users, ...) the field holds.
[[nodiscard]] std::string list_request(std::string_view item_id,
                                       std::string_view field,
                                       std::string_view cursor);

// GitHub's published rule for a query's rate-limit points: each connection
// costs the requests that fill it at its `first`/`last` size, the product of
// the sizes of the connections around it; the sum divided by 100, rounded,
// is the cost, at least 1. `requests` is that sum.
[[nodiscard]] long long points_by_rule(long long requests);

// The points of each query above, by that rule. `fields_request`: its fields
// and the one-item count (2 requests). `items_request`: the items, plus one
// request per item for each list field. `nodes_request`: `nodes` is no
// connection, so one request for the project's fields and one for each list
// field. `list_request`: one connection for each kind of list (4 requests).
[[nodiscard]] long long fields_points();
[[nodiscard]] long long page_points(std::span<const WantedField> fields);
[[nodiscard]] long long nodes_points(std::span<const WantedField> fields);
[[nodiscard]] long long list_points();

}  // namespace service::sync::github_projects::detail
