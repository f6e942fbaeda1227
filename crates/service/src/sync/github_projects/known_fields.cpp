/*
 * Works out from a project's field list which fields a read asks for and which it must report as
 * unreadable. `project_fields` starts from the owner and also takes the project's id, item count
 * and owner type; `answered_fields` starts from the project that comes with a read by id. Both
 * then go through `field_nodes` and `fields_of`, so one set of rules chooses the fields in either
 * case. `Shape` leaves its complaint in a local `error` string, which becomes a Transport error,
 * while an absent project is NotFound.
 */
#include "sync/github_projects/known_fields.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "sync/github_projects/shape.hpp"

namespace service::sync::github_projects::detail {
namespace {

namespace dom = simdjson::dom;
using github_ingest::SourceError;
using github_ingest::Transport;

// The field nodes of `project` at `path`, as both answers list them.
std::optional<dom::array> field_nodes(Shape& shape, dom::element project,
                                      const std::string& path) {
  // Each lookup runs only if the one before it succeeded, so the path reported is that of the
  // first thing amiss.
  auto fields = shape.member(project, "fields", path);
  auto nodes =
      fields ? shape.member(*fields, "nodes", path + ".fields") : std::nullopt;
  return nodes ? shape.array(*nodes, path + ".fields.nodes") : std::nullopt;
}

// The wanted fields among a project's field `nodes` at `path`; `what`
// names the answer for a failure.
std::expected<KnownFields, SourceError> fields_of(dom::array nodes,
                                                  const std::string& path,
                                                  std::string_view what,
                                                  const FieldChoice& choice) {
  std::string error;
  Shape shape(error);
  KnownFields known{.target = std::string(choice.target)};
  // Fields are gathered in full before any is chosen, since the colour rule below needs the
  // complete set of names: "Status_color" may be listed after "Status".
  std::vector<WantedField> all;
  std::size_t index = 0;
  for (dom::element field : nodes) {
    // The index advances for skipped nodes too, so the path gives the node's real position in the
    // answer.
    const std::string field_path = path + "[" + std::to_string(index++) + "]";
    std::string_view name;
    std::string_view data_type;
    // Only fields common to every kind have a name; others are none of ours.
    if (field.type() != dom::element_type::OBJECT ||
        field["name"].get(name) != simdjson::SUCCESS) {
      continue;
    }
    if (field["dataType"].get(data_type) != simdjson::SUCCESS) {
      shape.fail("a member \"dataType\"", field_path);
      return std::unexpected(
          Transport{error + " in the answer to " + std::string(what)});
    }
    // Unreadable fields' names reach the caller's notices.
    if (!choice.token.empty() &&
        name.find(choice.token) != std::string_view::npos) {
      // This covers fields the read did not ask for as well, and the message leaves the name out.
      // An empty token would be found in any name, hence the check for it above.
      return std::unexpected(Transport{
          "a field's name holds the token; refusing to keep any of it"});
    }
    // Makes an owned copy, as `name` only points into the parsed answer and the result outlives
    // it.
    known.field_names.emplace(name);
    all.push_back({std::string(name), field_kind(data_type)});
  }
  // With columns {"Status_color"}, a single select "Status" is wanted, unless the project has a
  // real field "Status_color", in which case only that one is.
  const auto wanted = [&](const WantedField& field) {
    const auto& columns = choice.columns;
    const auto asked = [&](std::string_view name) {
      return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    // A single select's colour cell is its own; asking for it asks for it.
    return columns.empty() || asked(field.name) ||
           (field.kind == FieldKind::SingleSelect &&
            !known.field_names.contains(field.name + "_color") &&
            asked(field.name + "_color"));
  };
  // Keeps the project's order, not that of the columns; aliases are later matched to `wanted` by
  // position. A column that names no field adds to neither list.
  for (WantedField& field : all) {
    if (!wanted(field)) continue;
    if (field.kind == FieldKind::Unreadable) {
      known.unreadable.push_back(std::move(field.name));
    } else {
      known.wanted.push_back(std::move(field));
    }
  }
  return known;
}

}  // namespace

std::expected<ProjectFields, SourceError> project_fields(
    dom::element data, const FieldChoice& choice) {
  constexpr std::string_view WHAT = "the project's fields";
  std::string error;
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(
        Transport{error + " in the answer to " + std::string(WHAT)});
  };
  const auto found = owner_project(data, shape);
  if (!found) {
    // An empty `found` has two meanings: the answer was malformed, which `shape` has recorded, or
    // it was well formed and names no such project.
    if (shape.failed()) return failed();
    return std::unexpected(github_ingest::NotFound{});
  }
  const dom::element project = *found;
  const std::string path = "data.repositoryOwner.projectV2";
  // These lookups pass emptiness along instead of returning one by one. The single check of
  // `shape.failed()` below covers them all and must come before `*nodes` and `*id_text` are used.
  auto id = shape.member(project, "id", path);
  auto id_text = id ? shape.text(*id, path + ".id") : std::nullopt;
  auto nodes = field_nodes(shape, project, path);
  auto items = shape.member(project, "items", path);
  auto total = items ? shape.member(*items, "totalCount", path + ".items")
                     : std::nullopt;
  std::uint64_t total_items = 0;
  // Reading as unsigned 64-bit makes a negative or fractional count an error.
  if (total && total->get(total_items) != simdjson::SUCCESS) {
    shape.fail("a count", path + ".items.totalCount");
  }
  if (shape.failed()) return failed();
  auto known = fields_of(*nodes, path + ".fields.nodes", WHAT, choice);
  if (!known) return std::unexpected(std::move(known.error()));
  known->project_id = std::string(*id_text);
  std::string_view owner_type;
  // A missing or different `__typename` just leaves this false; it does not fail the read.
  known->user_owned = data["repositoryOwner"]["__typename"].get(owner_type) ==
                          simdjson::SUCCESS &&
                      owner_type == "User";
  return ProjectFields{.known = std::move(*known), .total_items = total_items};
}

std::expected<KnownFields, SourceError> answered_fields(
    dom::element data, std::string_view project_id, std::string_view what,
    const FieldChoice& choice) {
  std::string error;
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(
        Transport{error + " in the answer to " + std::string(what)});
  };
  auto project = shape.member(data, "project", "data");
  if (!project) return failed();
  // The kept id names no project now: gone, or not this token's to see.
  if (project->is_null() || (project->type() == dom::element_type::OBJECT &&
                             project->get_object().size() == 0)) {
    return std::unexpected(github_ingest::NotFound{});
  }
  auto nodes = field_nodes(shape, *project, "data.project");
  if (!nodes) return failed();
  auto known = fields_of(*nodes, "data.project.fields.nodes", what, choice);
  // The id is the one the caller asked with, as the answer's own is not read. `user_owned` stays
  // false because nothing here looks at the owner, which matters when two KnownFields are
  // compared.
  if (known) known->project_id = std::string(project_id);
  return known;
}

}  // namespace service::sync::github_projects::detail
