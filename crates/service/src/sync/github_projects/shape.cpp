#include "sync/github_projects/shape.hpp"

namespace service::sync::github_projects::detail {

namespace dom = simdjson::dom;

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

std::optional<dom::object> Shape::object(dom::element value,
                                         std::string_view path) {
  dom::object out;
  if (value.get(out) != simdjson::SUCCESS) {
    fail("an object", path);
    return std::nullopt;
  }
  return out;
}

std::optional<dom::array> Shape::array(dom::element value,
                                       std::string_view path) {
  dom::array out;
  if (value.get(out) != simdjson::SUCCESS) {
    fail("an array", path);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string_view> Shape::text(dom::element value,
                                            std::string_view path) {
  std::string_view out;
  if (value.get(out) != simdjson::SUCCESS) {
    fail("a string", path);
    return std::nullopt;
  }
  return out;
}

std::optional<bool> Shape::boolean(dom::element value, std::string_view path) {
  bool out = false;
  if (value.get(out) != simdjson::SUCCESS) {
    fail("a boolean", path);
    return std::nullopt;
  }
  return out;
}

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
  if (*next) {
    auto cursor = shape.member(*info, "endCursor", info_path);
    if (!cursor) return std::nullopt;
    auto text = shape.text(*cursor, info_path + ".endCursor");
    if (!text) return std::nullopt;
    out.end_cursor = std::string(*text);
  }
  return out;
}

}  // namespace service::sync::github_projects::detail
