// The store's records as the tool's documents show them: `history` and the
// server's change feed write a change, and an edit, alike.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sync/recipient_store.hpp"

namespace service::tools {

// The text, or null.
[[nodiscard]] nlohmann::ordered_json optional_json(
    const std::optional<std::string>& text);

// One change: when, which run and what it read (`sources` by run, null when
// the run is not there), key, kind, field, old and new value.
[[nodiscard]] nlohmann::ordered_json change_json(
    const sync::recipient_store::Change& change,
    const std::map<std::int64_t, std::string>& sources);

// One edit, as the run document's "field_changes" marks it: when, which run
// and what it read (as change_json), key, field, watched, and old and new
// value (a list as its array, an absent field as null).
[[nodiscard]] nlohmann::ordered_json edit_json(
    const sync::recipient_store::Edit& edit,
    const std::map<std::int64_t, std::string>& sources);

}  // namespace service::tools
