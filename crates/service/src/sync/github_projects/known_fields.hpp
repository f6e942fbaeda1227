// Learning a project's fields: which of them a read asks, from the answer to
// the fields query or the fields that come with a read by id. Internal to
// the source; not installed.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sync/github_ingest/row_source.hpp"
#include "sync/github_projects/graphql.hpp"

namespace service::sync::github_projects::detail {

// What the source knows of a project's fields; kept between reads by id.
struct KnownFields {
  std::string target{};  // "OWNER/NUMBER" as asked
  std::string project_id{};
  bool user_owned{false};  // the owner is a user, not an organization
  std::vector<WantedField> wanted{};
  std::unordered_set<std::string> field_names{};  // every field's
  std::vector<std::string> unreadable{};          // wanted, of kinds not read

  friend bool operator==(const KnownFields&, const KnownFields&) = default;
};

// Which fields a read wants, borrowed for the call.
struct FieldChoice {
  std::string_view target{};               // "OWNER/NUMBER"
  std::string_view token{};                // no field's name may hold it
  std::span<const std::string> columns{};  // empty: every field
};

// A project as its fields query answers it.
struct ProjectFields {
  KnownFields known{};
  std::uint64_t total_items{0};
};

// The project in `data`, the answer to `fields_request`. NotFound: GitHub
// knows no such owner or project. Transport (its message still to be named
// for the project): the answer is not of the shape asked, or a field's name
// holds the token.
[[nodiscard]] std::expected<ProjectFields, github_ingest::SourceError>
project_fields(simdjson::dom::element data, const FieldChoice& choice);

// The fields of the project `project_id` that come with `data`, the answer
// to `nodes_request` that `what` names. NotFound: that project is gone, or
// not the token's to see. Transport as `project_fields`.
[[nodiscard]] std::expected<KnownFields, github_ingest::SourceError>
answered_fields(simdjson::dom::element data, std::string_view project_id,
                std::string_view what, const FieldChoice& choice);

}  // namespace service::sync::github_projects::detail
