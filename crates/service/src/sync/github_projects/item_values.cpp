/*
 * Turns the items of an answer into rows of text cells. `read_item` decides whether an item gives
 * a row, appends the row with its update time, then passes each aliased value to `read_value`,
 * which picks the member to read by the field's kind and sends list kinds on to `read_list`. A
 * malformed answer is reported through the caller's `Shape`, since none of these methods returns a
 * result. A null value gives no cell, and lists with further pages are noted in `more_` by row
 * index.
 */
#include "sync/github_projects/item_values.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

namespace service::sync::github_projects::detail {
namespace {

namespace dom = simdjson::dom;
using github_ingest::IngestRow;

// A number as GitHub's board shows it: whole numbers without ".0".
std::string number_text(double value) {
  // Large enough for both branches, so the error code goes unchecked: a whole number below 2^53
  // has at most 16 digits and a sign, and the shortest form of a double stays under 30 characters.
  char text[64];
  std::to_chars_result result{};
  // Below 2^53 a double holds whole numbers exactly, so fixed notation prints true digits: 3.0
  // gives "3" and 100000.0 gives "100000", where the plain overload would choose the shorter
  // "1e+05". Fractions such as 2.5, and larger values, take the other branch.
  if (std::isfinite(value) && value == std::trunc(value) &&
      std::fabs(value) < 9007199254740992.0) {
    result = std::to_chars(text, text + sizeof text, value,
                           std::chars_format::fixed, 0);
  } else {
    result = std::to_chars(text, text + sizeof text, value);
  }
  return std::string(text, result.ptr);
}

}  // namespace

void ItemReader::read_item(dom::element item, const std::string& path,
                           Shape& shape) {
  auto type_element = shape.member(item, "type", path);
  if (!type_element) return;
  auto type = shape.text(*type_element, path + ".type");
  if (!type) return;
  // Tested before the other members are asked for, so a hidden item is counted whatever else it
  // carries or lacks.
  if (*type == "REDACTED") {
    ++result_.hidden_items;
    return;
  }
  auto archived_element = shape.member(item, "isArchived", path);
  if (!archived_element) return;
  auto archived = shape.boolean(*archived_element, path + ".isArchived");
  if (!archived || *archived) return;
  auto id_element = shape.member(item, "id", path);
  if (!id_element) return;
  auto id = shape.text(*id_element, path + ".id");
  if (!id) return;
  auto updated_element = shape.member(item, "updatedAt", path);
  if (!updated_element) return;
  auto updated = shape.text(*updated_element, path + ".updatedAt");
  if (!updated) return;
  // Nothing between here and the two appends can return, so `rows` and `updated_at` stay the same
  // length and one index names the same item in both.
  const std::size_t row = result_.rows.size();
  result_.rows.push_back({.row_id = std::string(*id), .fields = {}});
  result_.updated_at.emplace_back(*updated);
  for (std::size_t i = 0; i < known_.wanted.size(); ++i) {
    const std::string& alias = aliases_[i];
    auto value = shape.member(item, alias, path);
    if (!value) return;
    read_value(*value, known_.wanted[i], row, path + "." + alias, shape);
    // `read_value` returns nothing, so a bad value shows only in `shape`. Stopping here leaves the
    // row already appended but partly filled.
    if (shape.failed()) return;
  }
}

void ItemReader::read_list(dom::element list, std::size_t row,
                           const std::string& field, const std::string& path,
                           Shape& shape, std::string& out) {
  if (list.is_null()) return;
  auto nodes_element = shape.member(list, "nodes", path);
  if (!nodes_element) return;
  auto nodes = shape.array(*nodes_element, path + ".nodes");
  if (!nodes) return;
  for (dom::element node : *nodes) {
    if (node.is_null()) continue;
    // Whichever member the entry has: name, login, url or a team's slug.
    for (const char* key : {"name", "login", "url", "combinedSlug"}) {
      // A missing or non-string member comes back as an error code, so the loop just tries the
      // next key. The first string found wins, and an entry with none of the four adds nothing.
      std::string_view text;
      if (node[key].get(text) == simdjson::SUCCESS) {
        // Decided by `out`, not by the position in this page, so a later page can be appended to
        // the same text: "a, b" followed by "c" becomes "a, b, c".
        if (!out.empty()) out += ", ";
        out += text;
        break;
      }
    }
  }
  auto info = page_info(list, path, shape);
  if (info && info->has_next) {
    more_.push_back({row, field, std::move(info->end_cursor)});
  }
}

void ItemReader::read_value(dom::element value, const WantedField& field,
                            std::size_t row, const std::string& path,
                            Shape& shape) {
  if (value.is_null()) return;
  std::string_view type;
  if (value.type() != dom::element_type::OBJECT ||
      value["__typename"].get(type) != simdjson::SUCCESS) {
    shape.fail("a member \"__typename\"", path);
    return;
  }
  // The kind may come from fields learned in an earlier read. If the field has changed its type
  // since, the read fails here instead of looking for a member the value does not have.
  if (type != value_type_name(field.kind)) {
    shape.fail("a " + std::string(value_type_name(field.kind)) +
                   " for field \"" + field.name + "\"",
               path);
    return;
  }
  const std::string& name = field.name;
  // Stays valid for the whole call because no row is appended while a value is read.
  IngestRow& target = result_.rows[row];

  // The value's one member of interest: null is no value.
  const auto member = [&](std::string_view key) -> std::optional<dom::element> {
    // Null and a failed lookup both come back empty; only `shape` tells them apart.
    auto element = shape.member(value, key, path);
    if (!element || element->is_null()) return std::nullopt;
    return element;
  };
  const auto member_text =
      [&](std::string_view key) -> std::optional<std::string_view> {
    auto element = member(key);
    if (!element) return std::nullopt;
    return shape.text(*element, path + "." + std::string(key));
  };
  const auto nested_text =
      [&](std::string_view key,
          std::string_view inner) -> std::optional<std::string_view> {
    auto element = member(key);
    if (!element) return std::nullopt;
    const std::string inner_path = path + "." + std::string(key);
    auto text = shape.member(*element, inner, inner_path);
    if (!text) return std::nullopt;
    return shape.text(*text, inner_path + "." + std::string(inner));
  };
  const auto list = [&](std::string_view key) {
    auto element = shape.member(value, key, path);
    if (!element) return;
    std::string joined;
    read_list(*element, row, name, path + "." + std::string(key), shape,
              joined);
    // An empty list gives no cell, the same as a null value.
    if (!joined.empty()) {
      target.fields.insert_or_assign(name, std::move(joined));
    }
  };

  std::optional<std::string_view> text;
  switch (field.kind) {
    case FieldKind::Text:
      text = member_text("text");
      break;
    case FieldKind::Number:
      if (auto number = member("number")) {
        double parsed = 0;
        if (number->get(parsed) != simdjson::SUCCESS) {
          shape.fail("a number", path + ".number");
        } else {
          target.fields.insert_or_assign(name, number_text(parsed));
        }
      }
      break;
    case FieldKind::Date:
      text = member_text("date");
      break;
    case FieldKind::SingleSelect: {
      text = member_text("name");
      std::string_view color;
      if (text && value["color"].get(color) == simdjson::SUCCESS &&
          !known_.field_names.contains(name + "_color")) {
        target.fields.insert_or_assign(name + "_color", std::string(color));
      }
      break;
    }
    case FieldKind::Iteration:
      text = member_text("title");
      break;
    case FieldKind::Milestone:
      text = nested_text("milestone", "title");
      break;
    case FieldKind::Repository:
      text = nested_text("repository", "nameWithOwner");
      break;
    case FieldKind::Labels:
      list("labels");
      break;
    case FieldKind::Users:
      list("users");
      break;
    case FieldKind::Reviewers:
      list("reviewers");
      break;
    case FieldKind::PullRequests:
      list("pullRequests");
      break;
    // `fields_of` keeps this kind out of `wanted`, so the case is here to complete the switch.
    case FieldKind::Unreadable:
      break;
  }
  if (text) target.fields.insert_or_assign(name, std::string(*text));
}

}  // namespace service::sync::github_projects::detail
