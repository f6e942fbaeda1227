#include "sync/github_ingest/changes.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace service::sync::github_ingest {
namespace {

// Key to the last record with that key. The keys view the records' own texts,
// so indexing copies nothing; the index doubles as the list's key set.
using Index = std::unordered_map<std::string_view, const Recipient*>;

Index index_by_key(std::span<const Recipient> recipients) {
  Index index;
  index.reserve(recipients.size());
  for (const Recipient& recipient : recipients) {
    index.insert_or_assign(recipient.recipient_key, &recipient);
  }
  return index;
}

bool watched_fields_differ(const Recipient& before, const Recipient& after) {
  return before.source_row_id != after.source_row_id ||
         before.discord_username != after.discord_username ||
         before.discord_user_id != after.discord_user_id;
}

// Hash iteration order differs between runs; sorting makes the result depend
// on the keys alone. string_view compares bytes as unsigned char.
std::vector<std::string> sorted_copies(std::vector<std::string_view>& keys) {
  std::sort(keys.begin(), keys.end());
  return {keys.begin(), keys.end()};
}

std::vector<std::string> keys_missing_from(const Index& from,
                                           const Index& other) {
  std::vector<std::string_view> keys;
  keys.reserve(from.size());
  for (const auto& [key, recipient] : from) {
    if (!other.contains(key)) keys.push_back(key);
  }
  return sorted_copies(keys);
}

}  // namespace

RecipientChanges detect_changes(std::span<const Recipient> previous,
                                std::span<const Recipient> current) {
  const Index before = index_by_key(previous);
  const Index after = index_by_key(current);

  // The keys in both can be no more than the smaller side holds, so that side
  // is the one walked.
  const bool walk_before = before.size() < after.size();
  const Index& walked = walk_before ? before : after;
  const Index& probed = walk_before ? after : before;
  std::vector<std::string_view> changed;
  changed.reserve(walked.size());
  for (const auto& [key, recipient] : walked) {
    const auto match = probed.find(key);
    if (match == probed.end()) continue;
    const Recipient& old_record = walk_before ? *recipient : *match->second;
    const Recipient& new_record = walk_before ? *match->second : *recipient;
    if (watched_fields_differ(old_record, new_record)) changed.push_back(key);
  }

  return {
      .new_recipients = keys_missing_from(after, before),
      .changed_recipients = sorted_copies(changed),
      .removed_recipients = keys_missing_from(before, after),
  };
}

}  // namespace service::sync::github_ingest
