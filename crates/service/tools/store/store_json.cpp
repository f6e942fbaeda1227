/*
 * Turns a recorded change into an ordered JSON object: the run number is looked up in the caller's
 * map of sources, the time goes through utc_text, and an absent text becomes null rather than a
 * missing member.
 */
#include "store/store_json.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace service::tools {

std::string utc_text(sync::recipient_store::Time at) {
  // Rounding down keeps the milliseconds between 0 and 999 before 1970 too: one millisecond before
  // the epoch gives second -1 and rest 999, printed as 1969-12-31T23:59:59.999Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>((at - seconds).count()));
  return text;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json change_json(
    const sync::recipient_store::Change& change,
    const std::map<std::int64_t, std::string>& sources) {
  // A run the map lacks is no error: the change is still written, with a null source.
  const auto source = sources.find(change.run);
  return {{"at", utc_text(change.at)},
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

}  // namespace service::tools
