// Reading the expected shape of a JSON answer: every step names the path it
// reached, so a surprise says what was expected and where. Internal to the
// source; not installed.
//
// A Shape borrows the text its first failure is written to; one per answer,
// on one thread.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

namespace service::sync::github_projects::detail {

class Shape {
 public:
  // `error`: empty, and given the first failure's message.
  explicit Shape(std::string& error) : error_(error) {}

  // The member `key` of `parent` (an object) at `path`, or nothing after
  // a failure; likewise the kinds of value below.
  std::optional<simdjson::dom::element> member(simdjson::dom::element parent,
                                               std::string_view key,
                                               std::string_view path);
  std::optional<simdjson::dom::object> object(simdjson::dom::element value,
                                              std::string_view path);
  std::optional<simdjson::dom::array> array(simdjson::dom::element value,
                                            std::string_view path);
  std::optional<std::string_view> text(simdjson::dom::element value,
                                       std::string_view path);
  std::optional<bool> boolean(simdjson::dom::element value,
                              std::string_view path);
  // Records "expected `what` at `path`" unless a failure came before.
  void fail(std::string_view what, std::string_view path);
  [[nodiscard]] bool failed() const { return !error_.empty(); }

 private:
  std::string& error_;
};

// A connection's page: whether more follow, and the cursor to them.
struct PageInfo {
  bool has_next{false};
  std::string end_cursor{};
};

// The `pageInfo` of `connection` at `path`, or nothing after a failure.
[[nodiscard]] std::optional<PageInfo> page_info(
    simdjson::dom::element connection, const std::string& path, Shape& shape);

// The `repositoryOwner.projectV2` of the `data` of an answer to a query by
// owner and number. Empty when GitHub knows no such owner or project, or
// after a failure (then `shape.failed()`).
[[nodiscard]] std::optional<simdjson::dom::element> owner_project(
    simdjson::dom::element data, Shape& shape);

}  // namespace service::sync::github_projects::detail
