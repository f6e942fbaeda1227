#include "store/store_json.hpp"

#include "sync/time_form.hpp"

namespace service::tools {

nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json change_json(
    const sync::recipient_store::Change& change,
    const std::map<std::int64_t, std::string>& sources) {
  const auto source = sources.find(change.run);
  return {{"at", sync::format_utc_millis(change.at)},
          {"run", change.run},
          {"source", source == sources.end()
                         ? nlohmann::ordered_json(nullptr)
                         : nlohmann::ordered_json(source->second)},
          {"key", change.key},
          {"kind", sync::recipient_store::change_kind_name(change.kind)},
          {"field", optional_json(change.field)},
          {"old", optional_json(change.old_value)},
          {"new", optional_json(change.new_value)}};
}

namespace {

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
  const auto source = sources.find(edit.run);
  return {{"at", sync::format_utc_millis(edit.at)},
          {"run", edit.run},
          {"source", source == sources.end()
                         ? nlohmann::ordered_json(nullptr)
                         : nlohmann::ordered_json(source->second)},
          {"key", edit.key},
          {"field", edit.field},
          {"watched", edit.watched},
          {"old", edit_value_json(edit.field, edit.old_value)},
          {"new", edit_value_json(edit.field, edit.new_value)}};
}

}  // namespace service::tools
