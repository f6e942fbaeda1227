// Reading items and their values out of an answer into rows: each value by
// its field's kind, list entries joined with ", ", numbers as the board
// shows them. Internal to the source; not installed.
//
// An ItemReader borrows the read's state for one answer, on its thread.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "sync/github_projects/known_fields.hpp"
#include "sync/github_projects/project_source.hpp"
#include "sync/github_projects/shape.hpp"

namespace service::sync::github_projects::detail {

// A nested list that reported more entries than its first page held.
struct MoreOfList {
  std::size_t row{0};
  std::string field{};
  std::string cursor{};
};

class ItemReader {
 public:
  // Rows go to `result`; the values asked are `known.wanted`, aliased by
  // `aliases` in order; lists with further pages are added to `more`.
  ItemReader(ProjectFetch& result, const KnownFields& known,
             std::span<const std::string> aliases,
             std::vector<MoreOfList>& more)
      : result_(result), known_(known), aliases_(aliases), more_(more) {}

  // One item at `path` with its wanted values: a row and its updatedAt; an
  // archived item gives none, a hidden one is counted.
  void read_item(simdjson::dom::element item, const std::string& path,
                 Shape& shape);
  // Appends the entries of `list` (null: none) to `out`; records a further
  // page of it for the `field` of row `row`.
  void read_list(simdjson::dom::element list, std::size_t row,
                 const std::string& field, const std::string& path,
                 Shape& shape, std::string& out);

 private:
  void read_value(simdjson::dom::element value, const WantedField& field,
                  std::size_t row, const std::string& path, Shape& shape);

  ProjectFetch& result_;
  const KnownFields& known_;
  std::span<const std::string> aliases_;
  std::vector<MoreOfList>& more_;
};

}  // namespace service::sync::github_projects::detail
