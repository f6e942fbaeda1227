/*
 * Builds the JSON bodies of the GraphQL queries and estimates their cost in rate-limit points.
 * Each request function writes its own variables and hands them, with a query template, to
 * request(), which adds a variable and an aliased selection for each wanted field. Variable and
 * alias share the name from field_alias(i), so the answer must be decoded with the same field list
 * in the same order. The points functions count the connections these templates select, so the two
 * have to change together.
 */
#include "sync/github_projects/graphql.hpp"

#include <algorithm>

#include "sync/json_string.hpp"

namespace service::sync::github_projects::detail {
namespace {

// The owner's type tells a user's project, which GitHub sends no webhooks.
constexpr std::string_view FIELDS_QUERY =
    R"(query($owner: String!, $number: Int!) {
  rateLimit { cost remaining resetAt }
  repositoryOwner(login: $owner) { __typename ... on ProjectV2Owner {
    projectV2(number: $number) {
      id
      fields(first: 100) { nodes { ... on ProjectV2FieldCommon { name dataType } } }
      items(first: 1) { totalCount }
    } } }
})";

// DECLARATIONS and VALUES stand for the wanted fields' variables and aliases.
constexpr std::string_view ITEMS_QUERY =
    R"(query($owner: String!, $number: Int!, $after: String DECLARATIONS) {
  rateLimit { cost remaining resetAt }
  repositoryOwner(login: $owner) { ... on ProjectV2Owner {
    projectV2(number: $number) {
      items(first: 100, after: $after) {
        pageInfo { hasNextPage endCursor }
        nodes { id type isArchived updatedAt VALUES }
      } } } }
})";

// The project's fields come along, so that a field list the source keeps
// is checked against the board's at every read by id, at no extra point.
constexpr std::string_view NODES_QUERY =
    R"(query($project: ID!, $ids: [ID!]! DECLARATIONS) {
  rateLimit { cost remaining resetAt }
  project: node(id: $project) { ... on ProjectV2 {
    fields(first: 100) { nodes { ... on ProjectV2FieldCommon { name dataType } } } } }
  nodes(ids: $ids) { ... on ProjectV2Item {
    id type isArchived updatedAt project { id } VALUES } }
})";

// Continues one list value of one item. The field's kind is not passed in, so all four kinds of
// list are selected; finish_pending looks for the same keys: labels, users, reviewers and
// pullRequests.
constexpr std::string_view LIST_QUERY =
    R"(query($item: ID!, $field: String!, $after: String) {
  rateLimit { cost remaining resetAt }
  node(id: $item) { ... on ProjectV2Item { fieldValueByName(name: $field) {
    ... on ProjectV2ItemFieldLabelValue { labels(first: 100, after: $after) {
      pageInfo { hasNextPage endCursor } nodes { name } } }
    ... on ProjectV2ItemFieldUserValue { users(first: 100, after: $after) {
      pageInfo { hasNextPage endCursor } nodes { login } } }
    ... on ProjectV2ItemFieldReviewerValue { reviewers(first: 100, after: $after) {
      pageInfo { hasNextPage endCursor }
      nodes { ... on User { login } ... on Bot { login } ... on Mannequin { login } ... on Team { combinedSlug } } } }
    ... on ProjectV2ItemFieldPullRequestValue { pullRequests(first: 100, after: $after) {
      pageInfo { hasNextPage endCursor } nodes { url } } }
  } } }
})";

// The selection of one value of `kind`, after its `__typename`.
std::string_view value_selection(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return R"(... on ProjectV2ItemFieldTextValue { text })";
    case FieldKind::Number:
      return R"(... on ProjectV2ItemFieldNumberValue { number })";
    case FieldKind::Date:
      return R"(... on ProjectV2ItemFieldDateValue { date })";
    case FieldKind::SingleSelect:
      return R"(... on ProjectV2ItemFieldSingleSelectValue { name color })";
    case FieldKind::Iteration:
      return R"(... on ProjectV2ItemFieldIterationValue { title })";
    case FieldKind::Milestone:
      return R"(... on ProjectV2ItemFieldMilestoneValue { milestone { title } })";
    case FieldKind::Repository:
      return R"(... on ProjectV2ItemFieldRepositoryValue { repository { nameWithOwner } })";
    // The lists stop at 20 or 10 entries here to keep a page of items small; pageInfo gives the
    // cursor from which LIST_QUERY goes on, 100 at a time. An item with 45 labels brings 20 here
    // and the other 25 in one further request.
    case FieldKind::Labels:
      return R"(... on ProjectV2ItemFieldLabelValue { labels(first: 20) {
      pageInfo { hasNextPage endCursor } nodes { name } } })";
    case FieldKind::Users:
      return R"(... on ProjectV2ItemFieldUserValue { users(first: 20) {
      pageInfo { hasNextPage endCursor } nodes { login } } })";
    case FieldKind::Reviewers:
      return R"(... on ProjectV2ItemFieldReviewerValue { reviewers(first: 10) {
      pageInfo { hasNextPage endCursor }
      nodes { ... on User { login } ... on Bot { login } ... on Mannequin { login } ... on Team { combinedSlug } } } })";
    case FieldKind::PullRequests:
      return R"(... on ProjectV2ItemFieldPullRequestValue { pullRequests(first: 10) {
      pageInfo { hasNextPage endCursor } nodes { url } } })";
    // Yields an empty selection, which would leave only __typename inside the braces of the alias.
    case FieldKind::Unreadable:
      break;
  }
  return {};
}

// Replaces the first occurrence only. The placeholder must be present: with npos as its position,
// std::string::replace throws std::out_of_range.
void replace(std::string& text, std::string_view placeholder,
             std::string_view by) {
  text.replace(text.find(placeholder), placeholder.size(), by);
}

// `query` with the wanted fields' declarations and aliases in place, and
// `variables` (members without braces) with the fields' names added.
std::string request(std::string_view query, std::string variables,
                    std::span<const WantedField> fields) {
  std::string document(query);
  std::string declarations;
  std::string values;
  // For a first field named Status of kind SingleSelect this adds the declaration $f0: String!,
  // the alias f0: fieldValueByName(name: $f0), and the variable f0 with the value Status. The name
  // travels as a variable and never enters the query text, so quotes or braces in it cannot change
  // the query.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string alias = field_alias(i);
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on long
    // chains of `+`.
    for (const std::string_view part :
         {std::string_view(", $"), std::string_view(alias),
          std::string_view(": String!")}) {
      declarations += part;
    }
    for (const std::string_view part :
         {std::string_view("\n        "), std::string_view(alias),
          std::string_view(": fieldValueByName(name: $"),
          std::string_view(alias), std::string_view(") { __typename "),
          value_selection(fields[i].kind), std::string_view(" }")}) {
      values += part;
    }
    // Starts with a comma, so `variables` must already hold a member; each request function below
    // passes at least one.
    variables += ",\"";
    variables += alias;
    variables += "\":";
    variables += json_string(fields[i].name);
  }
  // The field and list queries have no placeholders and pass through unchanged. A template with
  // DECLARATIONS must also contain VALUES.
  if (document.find("DECLARATIONS") != std::string::npos) {
    replace(document, "DECLARATIONS", declarations);
    replace(document, "VALUES", values);
  }
  std::string body = "{\"query\":";
  body += json_string(document);
  body += ",\"variables\":{";
  body += variables;
  body += "}}";
  return body;
}

}  // namespace

std::string field_alias(std::size_t index) {
  // Built apart: g++ 12 warns falsely (-Wrestrict) on "f" + to_string.
  std::string alias = "f";
  alias += std::to_string(index);
  return alias;
}

// Matches the type name exactly, including case. A type not in the table becomes Unreadable
// instead of an error, so a new kind of field on the board does not by itself fail here.
FieldKind field_kind(std::string_view data_type) {
  struct Kind {
    std::string_view data_type;
    FieldKind kind;
  };
  constexpr Kind KINDS[] = {
      {"TEXT", FieldKind::Text},
      {"TITLE", FieldKind::Text},
      {"NUMBER", FieldKind::Number},
      {"DATE", FieldKind::Date},
      {"SINGLE_SELECT", FieldKind::SingleSelect},
      {"ITERATION", FieldKind::Iteration},
      {"MILESTONE", FieldKind::Milestone},
      {"REPOSITORY", FieldKind::Repository},
      {"LABELS", FieldKind::Labels},
      {"ASSIGNEES", FieldKind::Users},
      {"REVIEWERS", FieldKind::Reviewers},
      {"LINKED_PULL_REQUESTS", FieldKind::PullRequests},
  };
  for (const Kind& kind : KINDS) {
    if (kind.data_type == data_type) return kind.kind;
  }
  return FieldKind::Unreadable;
}

// Decides which fields the points functions count as connections. A list kind left out here would
// be priced like a plain value, and the estimates would come out too low.
bool is_list(FieldKind kind) {
  return kind == FieldKind::Labels || kind == FieldKind::Users ||
         kind == FieldKind::Reviewers || kind == FieldKind::PullRequests;
}

// Gives the type name that value_selection uses in its fragment for the same kind, so the two
// switches must agree. Unreadable has none and gives an empty view.
std::string_view value_type_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "ProjectV2ItemFieldTextValue";
    case FieldKind::Number:
      return "ProjectV2ItemFieldNumberValue";
    case FieldKind::Date:
      return "ProjectV2ItemFieldDateValue";
    case FieldKind::SingleSelect:
      return "ProjectV2ItemFieldSingleSelectValue";
    case FieldKind::Iteration:
      return "ProjectV2ItemFieldIterationValue";
    case FieldKind::Milestone:
      return "ProjectV2ItemFieldMilestoneValue";
    case FieldKind::Repository:
      return "ProjectV2ItemFieldRepositoryValue";
    case FieldKind::Labels:
      return "ProjectV2ItemFieldLabelValue";
    case FieldKind::Users:
      return "ProjectV2ItemFieldUserValue";
    case FieldKind::Reviewers:
      return "ProjectV2ItemFieldReviewerValue";
    case FieldKind::PullRequests:
      return "ProjectV2ItemFieldPullRequestValue";
    case FieldKind::Unreadable:
      break;
  }
  return {};
}

std::string fields_request(std::string_view owner, int number) {
  return request(FIELDS_QUERY,
                 "\"owner\":" + json_string(owner) +
                     ",\"number\":" + std::to_string(number),
                 {});
}

// Without a cursor `after` is sent as null, which asks for the first page.
std::string items_request(std::string_view owner, int number,
                          const std::optional<std::string>& cursor,
                          std::span<const WantedField> fields) {
  return request(ITEMS_QUERY,
                 "\"owner\":" + json_string(owner) +
                     ",\"number\":" + std::to_string(number) + ",\"after\":" +
                     (cursor ? json_string(*cursor) : std::string("null")),
                 fields);
}

// Keeps the ids in the order given, because read_nodes pairs the answer with them by position.
std::string nodes_request(std::string_view project_id,
                          std::span<const std::string> ids,
                          std::span<const WantedField> fields) {
  std::string list = "\"project\":" + json_string(project_id) + ",\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    list += json_string(ids[i]);
  }
  list += ']';
  return request(NODES_QUERY, std::move(list), fields);
}

std::string list_request(std::string_view item_id, std::string_view field,
                         std::string_view cursor) {
  return request(LIST_QUERY,
                 "\"item\":" + json_string(item_id) + ",\"field\":" +
                     json_string(field) + ",\"after\":" + json_string(cursor),
                 {});
}

// Rounds to the nearest hundred, with a minimum of 1: 149 requests cost 1 point, 150 cost 2, and 0
// still cost 1.
long long points_by_rule(long long requests) {
  return std::max(1LL, (requests + 50) / 100);
}

// FIELDS_QUERY selects two connections, fields and items.
long long fields_points() { return points_by_rule(2); }

// Wanted list fields: each is a connection of its own under an item.
static long long list_fields(std::span<const WantedField> fields) {
  return std::ranges::count_if(
      fields, [](const WantedField& field) { return is_list(field.kind); });
}

// One for the items connection, plus each list field once for each item on the page. With 100
// items a page, 3 list fields make 301 requests, which is 3 points.
long long page_points(std::span<const WantedField> fields) {
  return points_by_rule(1 + ITEMS_PER_PAGE * list_fields(fields));
}

// List fields count once here, not once for each id, so the price does not depend on the size of
// the batch: 3 list fields make 4 requests, which is 1 point.
long long nodes_points(std::span<const WantedField> fields) {
  return points_by_rule(1 + list_fields(fields));
}

// The four kinds of list each select a connection of their own, and the rule
// counts every connection the query names, whichever one the value holds.
long long list_points() { return points_by_rule(4); }

}  // namespace service::sync::github_projects::detail
