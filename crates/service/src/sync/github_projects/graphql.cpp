#include "sync/github_projects/graphql.hpp"

#include <cstdio>

namespace service::sync::github_projects::detail {
namespace {

#define PAGE_INFO "pageInfo { hasNextPage endCursor }"
#define STR_(x) #x
#define STR(x) STR_(x)

// The name of the field a value belongs to, whatever kind of field it is.
constexpr std::string_view FIELD_NAME_FRAGMENT =
    "fragment fieldName on ProjectV2FieldConfiguration {"
    " ... on ProjectV2FieldCommon { name } }";

constexpr std::string_view VALUES_FRAGMENT =
    "fragment values on ProjectV2ItemFieldValueConnection { " PAGE_INFO
    " nodes { __typename"
    " ... on ProjectV2ItemFieldTextValue { text field { ...fieldName } }"
    " ... on ProjectV2ItemFieldNumberValue { number field { ...fieldName } }"
    " ... on ProjectV2ItemFieldDateValue { date field { ...fieldName } }"
    " ... on ProjectV2ItemFieldSingleSelectValue { name color"
    " field { ...fieldName } }"
    " ... on ProjectV2ItemFieldIterationValue { title field { ...fieldName } }"
    " ... on ProjectV2ItemFieldMilestoneValue { milestone { title }"
    " field { ...fieldName } }"
    " ... on ProjectV2ItemFieldRepositoryValue { repository { nameWithOwner }"
    " field { ...fieldName } }"
    " ... on ProjectV2ItemFieldLabelValue { labels(first: " STR(
        20) ") { " PAGE_INFO
            " nodes { name } } field { ...fieldName } }"
            " ... on ProjectV2ItemFieldUserValue { users(first: " STR(
                20) ") { " PAGE_INFO
                    " nodes { login } } field { ...fieldName } }"
                    " ... on ProjectV2ItemFieldReviewerValue { "
                    "reviewers(first: " STR(
                        10) ") { " PAGE_INFO
                            " nodes { ... on User { login } ... on Bot { login "
                            "}"
                            " ... on Mannequin { login } ... on Team { "
                            "combinedSlug } } }"
                            " field { ...fieldName } }"
                            " ... on ProjectV2ItemFieldPullRequestValue { "
                            "pullRequests(first: " STR(
                                10) ") { " PAGE_INFO
                                    " nodes { url } } field { ...fieldName } }"
                                    " } }";

constexpr std::string_view ITEMS_QUERY =
    "query($owner: String!, $number: Int!, $after: String,"
    " $withFields: Boolean!) {"
    " repositoryOwner(login: $owner) { ... on ProjectV2Owner {"
    " projectV2(number: $number) {"
    " fields(first: 100) @include(if: $withFields) { nodes { ...fieldName } }"
    " items(first: " STR(
        100) ", after: $after) { " PAGE_INFO
             " nodes { id type isArchived fieldValues(first: " STR(
                 50) ") { ...values } } } } } } }";

constexpr std::string_view VALUES_QUERY =
    "query($item: ID!, $after: String) { node(id: $item) {"
    " ... on ProjectV2Item { fieldValues(first: " STR(
        50) ", after: $after) { ...values } } } }";

constexpr std::string_view LIST_QUERY =
    "query($item: ID!, $field: String!, $after: String) { node(id: $item) {"
    " ... on ProjectV2Item { fieldValueByName(name: $field) {"
    " ... on ProjectV2ItemFieldLabelValue { labels(first: 100, after: $after)"
    " { " PAGE_INFO
    " nodes { name } } }"
    " ... on ProjectV2ItemFieldUserValue { users(first: 100, after: $after)"
    " { " PAGE_INFO
    " nodes { login } } }"
    " ... on ProjectV2ItemFieldReviewerValue {"
    " reviewers(first: 100, after: $after) { " PAGE_INFO
    " nodes { ... on User { login } ... on Bot { login }"
    " ... on Mannequin { login } ... on Team { combinedSlug } } } }"
    " ... on ProjectV2ItemFieldPullRequestValue {"
    " pullRequests(first: 100, after: $after) { " PAGE_INFO
    " nodes { url } } } } } } }";

#undef STR
#undef STR_
#undef PAGE_INFO

// The literal page sizes above must agree with the named ones.
static_assert(ITEMS_PER_PAGE == 100 && VALUES_PER_ITEM == 50 &&
              LABELS_PER_VALUE == 20 && USERS_PER_VALUE == 20 &&
              REVIEWERS_PER_VALUE == 10 && PULL_REQUESTS_PER_VALUE == 10);

std::string request(std::string_view query, bool with_values,
                    std::string_view variables) {
  std::string document(query);
  if (with_values) {
    document += ' ';
    document += VALUES_FRAGMENT;
    document += ' ';
    document += FIELD_NAME_FRAGMENT;
  }
  std::string body = "{\"query\":";
  body += json_string(document);
  body += ",\"variables\":{";
  body += variables;
  body += "}}";
  return body;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string items_request(std::string_view owner, int number,
                          const std::optional<std::string>& cursor) {
  std::string variables =
      "\"owner\":" + json_string(owner) +
      ",\"number\":" + std::to_string(number) +
      ",\"after\":" + (cursor ? json_string(*cursor) : "null") +
      ",\"withFields\":" + (cursor ? "false" : "true");
  return request(ITEMS_QUERY, true, variables);
}

std::string values_request(std::string_view item_id, std::string_view cursor) {
  return request(
      VALUES_QUERY, true,
      "\"item\":" + json_string(item_id) + ",\"after\":" + json_string(cursor));
}

std::string list_request(std::string_view item_id, std::string_view field,
                         std::string_view cursor) {
  return request(LIST_QUERY, false,
                 "\"item\":" + json_string(item_id) + ",\"field\":" +
                     json_string(field) + ",\"after\":" + json_string(cursor));
}

}  // namespace service::sync::github_projects::detail
