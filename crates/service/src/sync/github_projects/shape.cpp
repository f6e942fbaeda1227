/*
 * Checks an answer's JSON one step at a time. Each reader returns the value or, when it is absent
 * or of the wrong kind, hands the expectation and the path to `fail` and returns nothing, so a
 * caller can stop at the first empty result and find the reason in the recorded text. `page_info`
 * and `owner_project` chain such steps for paging data and for the project under its owner.
 */
#include "sync/github_projects/shape.hpp"

namespace service::sync::github_projects::detail {

namespace dom = simdjson::dom;

// A null member counts as present; whoever must rule null out tests for it, as `owner_project`
// does.
std::optional<dom::element> Shape::member(dom::element parent,
                                          std::string_view key,
                                          std::string_view path) {
  dom::element value;
  if (parent.type() != dom::element_type::OBJECT ||
      parent[key].get(value) != simdjson::SUCCESS) {
    fail("a member \"" + std::string(key) + "\"", path);
    return std::nullopt;
  }
  return value;
}

namespace {

// `value` as a `T`, or a failure naming `what` was expected.
template <class T>
std::optional<T> as(dom::element value, Shape& shape, std::string_view what,
                    std::string_view path) {
  T out{};
  if (value.get(out) != simdjson::SUCCESS) {
    shape.fail(what, path);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<dom::object> Shape::object(dom::element value,
                                         std::string_view path) {
  return as<dom::object>(value, *this, "an object", path);
}

std::optional<dom::array> Shape::array(dom::element value,
                                       std::string_view path) {
  return as<dom::array>(value, *this, "an array", path);
}

std::optional<std::string_view> Shape::text(dom::element value,
                                            std::string_view path) {
  return as<std::string_view>(value, *this, "a string", path);
}

std::optional<bool> Shape::boolean(dom::element value, std::string_view path) {
  return as<bool>(value, *this, "a boolean", path);
}

// The first failure stands, as later ones may only follow from it. An empty text is what `failed`
// takes for success.
void Shape::fail(std::string_view what, std::string_view path) {
  if (error_.empty()) {
    error_ = "expected " + std::string(what) + " at " + std::string(path);
  }
}

std::optional<PageInfo> page_info(dom::element connection,
                                  const std::string& path, Shape& shape) {
  const std::string info_path = path + ".pageInfo";
  auto info = shape.member(connection, "pageInfo", path);
  if (!info) return std::nullopt;
  auto has_next = shape.member(*info, "hasNextPage", info_path);
  if (!has_next) return std::nullopt;
  auto next = shape.boolean(*has_next, info_path + ".hasNextPage");
  if (!next) return std::nullopt;
  PageInfo out{.has_next = *next};
  // The cursor is asked for only when another page follows, so a last page with a null `endCursor`
  // is no failure. It is copied because the view points into the parser's storage, which the next
  // parse reuses.
  if (*next) {
    auto cursor = shape.member(*info, "endCursor", info_path);
    if (!cursor) return std::nullopt;
    auto text = shape.text(*cursor, info_path + ".endCursor");
    if (!text) return std::nullopt;
    out.end_cursor = std::string(*text);
  }
  return out;
}

// A missing `repositoryOwner` is a failure, a null one just an unknown owner. A `projectV2` that
// is absent or null gives nothing, with no failure recorded.
std::optional<dom::element> owner_project(dom::element data, Shape& shape) {
  auto owner = shape.member(data, "repositoryOwner", "data");
  if (!owner || owner->is_null()) return std::nullopt;
  dom::element project;
  // An owner that is neither user nor organization has no projects.
  if ((*owner)["projectV2"].get(project) != simdjson::SUCCESS ||
      project.is_null()) {
    return std::nullopt;
  }
  return project;
}

}  // namespace service::sync::github_projects::detail
