/*
 * Builds the JSON objects for the store's change and edit records. Both start from one shared
 * helper that writes when, run, source and key, and then append their own members; the JSON type
 * keeps insertion order, so the order of the assignments is the order in the output. An absent
 * optional value becomes null instead of a missing member, so a reader finds the same members in
 * each record of a kind.
 */
#include "store/store_json.hpp"

#include "sync/time_form.hpp"

namespace service::tools {
namespace {

// What a change and an edit begin with: when, which run and what it read
// (null when the run is not in `sources`), and the key.
nlohmann::ordered_json history_row_json(
    sync::recipient_store::Time at, std::int64_t run, const std::string& key,
    const std::map<std::int64_t, std::string>& sources) {
  const auto source = sources.find(run);
  return {{"at", sync::format_utc_millis(at)},
          {"run", run},
          {"source", source == sources.end()
                         ? nlohmann::ordered_json(nullptr)
                         : nlohmann::ordered_json(source->second)},
          {"key", key}};
}

}  // namespace

nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json change_json(
    const sync::recipient_store::Change& change,
    const std::map<std::int64_t, std::string>& sources) {
  nlohmann::ordered_json out =
      history_row_json(change.at, change.run, change.key, sources);
  out["kind"] = sync::recipient_store::change_kind_name(change.kind);
  out["field"] = optional_json(change.field);
  out["old"] = optional_json(change.old_value);
  out["new"] = optional_json(change.new_value);
  return out;
}

namespace {

// The two list fields keep their list as JSON text, so the text is parsed to show it as JSON
// instead of as an escaped string. Parsing is told not to throw: text that is no JSON comes back
// discarded and falls through to the plain string. For product_names, ["A","B"] becomes an array,
// while A, B stays the string "A, B".
nlohmann::ordered_json edit_value_json(
    const std::string& field, const std::optional<std::string>& value) {
  if (!value) return nullptr;
  if (field == "product_names" || field == "product_shopify_urls") {
    auto list = nlohmann::ordered_json::parse(*value, nullptr, false);
    if (!list.is_discarded()) return list;
  }
  return *value;
}

}  // namespace

nlohmann::ordered_json edit_json(
    const sync::recipient_store::Edit& edit,
    const std::map<std::int64_t, std::string>& sources) {
  nlohmann::ordered_json out =
      history_row_json(edit.at, edit.run, edit.key, sources);
  out["field"] = edit.field;
  out["watched"] = edit.watched;
  out["old"] = edit_value_json(edit.field, edit.old_value);
  out["new"] = edit_value_json(edit.field, edit.new_value);
  return out;
}

}  // namespace service::tools
