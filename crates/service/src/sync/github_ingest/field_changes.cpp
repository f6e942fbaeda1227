#include "sync/github_ingest/field_changes.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <functional>
#include <utility>

#include "sync/github_ingest/changes.hpp"

namespace service::sync::github_ingest {
namespace {

struct KeyHash {
  // libstdc++'s string hash mixes every bit already; no second mixing pass.
  using is_avalanching = void;
  [[nodiscard]] std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// The last previous and current record of each asked-for key.
struct Pair {
  const Recipient* before = nullptr;
  const Recipient* after = nullptr;
};
using Pairs = boost::unordered_flat_map<std::string_view, Pair, KeyHash>;

std::optional<std::string> value_of(const WatchedField& field,
                                    const Recipient& record) {
  if (field.text != nullptr) return record.*field.text;
  return record.*field.optional;
}

}  // namespace

// Each list is walked once against an index of the asked-for keys only,
// which is usually far smaller than either list.
std::vector<FieldChange> field_changes(std::span<const Recipient> previous,
                                       std::span<const Recipient> current,
                                       std::span<const std::string> keys) {
  std::vector<FieldChange> result;
  if (keys.empty()) return result;
  Pairs pairs;
  pairs.reserve(keys.size());
  for (const std::string& key : keys) pairs.try_emplace(key);
  for (const Recipient& record : previous) {
    const auto found = pairs.find(std::string_view(record.recipient_key));
    if (found != pairs.end()) found->second.before = &record;
  }
  for (const Recipient& record : current) {
    const auto found = pairs.find(std::string_view(record.recipient_key));
    if (found != pairs.end()) found->second.after = &record;
  }
  for (const std::string& key : keys) {
    const Pair& pair = pairs.find(std::string_view(key))->second;
    if (pair.before == nullptr || pair.after == nullptr) continue;
    for (const WatchedField& field : WATCHED_FIELDS) {
      std::optional<std::string> old_value = value_of(field, *pair.before);
      std::optional<std::string> new_value = value_of(field, *pair.after);
      if (old_value != new_value) {
        result.push_back(
            {key, field.name, std::move(old_value), std::move(new_value)});
      }
    }
  }
  return result;
}

}  // namespace service::sync::github_ingest
