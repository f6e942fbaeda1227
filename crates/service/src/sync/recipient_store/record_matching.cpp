// Record matching over whole states: the aligned case in one pass, and the
// general one by place, then by key and item, then by key.
#include "sync/recipient_store/record_matching.hpp"

#include <algorithm>

namespace service::sync::recipient_store::detail {

std::vector<std::size_t> match_records(std::span<const Recipient> before,
                                       std::span<const Recipient> after,
                                       std::vector<char>& used,
                                       std::vector<char>* same) {
  std::vector<std::size_t> match(after.size(), NO_MATCH);
  used.assign(before.size(), 0);
  if (same != nullptr) same->assign(after.size(), 0);
  const std::size_t common = std::min(before.size(), after.size());
  bool all = before.size() == after.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (before[i].recipient_key == after[i].recipient_key &&
        before[i].source_row_id == after[i].source_row_id) {
      match[i] = i;
      used[i] = 1;
      if (same != nullptr) (*same)[i] = before[i] == after[i] ? 1 : 0;
    } else {
      all = false;
    }
  }
  if (all) return match;
  match_the_rest(
      after.size(), [&](std::size_t i) -> const Recipient& { return after[i]; },
      before.size(),
      [&](std::size_t j) -> const Recipient& { return before[j]; }, match,
      used);
  if (same == nullptr) return match;
  // The rest replace a held record of another place (their own place's
  // differs in key or item), so match[i] == i marks those compared above.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (match[i] != NO_MATCH && match[i] != i) {
      (*same)[i] = before[match[i]] == after[i] ? 1 : 0;
    }
  }
  return match;
}

std::optional<Aligned> aligned_records(std::span<const Recipient> held,
                                       std::span<const Recipient> after) {
  if (held.size() != after.size()) return std::nullopt;
  // The last index seen of each key with a differing record: a key enters
  // with its first differing record, so every later record of it is seen.
  boost::unordered_flat_map<std::string_view, std::size_t> last;
  Aligned found;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].recipient_key != after[i].recipient_key ||
        held[i].source_row_id != after[i].source_row_id) {
      return std::nullopt;
    }
    const std::string_view key = held[i].recipient_key;
    if (!(held[i] == after[i])) {
      found.differing.push_back(i);
      last.insert_or_assign(key, i);
    } else if (!last.empty()) {
      if (const auto seen = last.find(key); seen != last.end()) {
        seen->second = i;
      }
    }
  }
  for (const std::size_t i : found.differing) {
    if (last.find(std::string_view(held[i].recipient_key))->second == i) {
      found.versioned.push_back(i);
    }
  }
  // Versions go in in key order, as for any other run.
  std::sort(found.versioned.begin(), found.versioned.end(),
            [&](std::size_t a, std::size_t b) {
              return held[a].recipient_key < held[b].recipient_key;
            });
  return found;
}

bool keeps_matched_order(std::span<const std::size_t> match) {
  std::size_t last = 0;
  bool any = false;
  for (const std::size_t j : match) {
    if (j == NO_MATCH) continue;
    if (any && j < last) return false;
    last = j;
    any = true;
  }
  return true;
}

boost::unordered_flat_map<std::string_view, std::size_t> last_records(
    std::span<const Recipient> records) {
  boost::unordered_flat_map<std::string_view, std::size_t> last;
  last.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    last.insert_or_assign(std::string_view(records[i].recipient_key), i);
  }
  return last;
}

}  // namespace service::sync::recipient_store::detail
