// A run's records written against the held state: the whole comparison,
// and the partial one that looks only at the items a run names.
#include "sync/recipient_store/record_writes.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/record_binding.hpp"
#include "sync/recipient_store/record_matching.hpp"
#include "sync/recipient_store/state_index.hpp"

namespace service::sync::recipient_store::detail {

std::expected<void, StoreError> write_records(
    RunWriter& writer, const StoreState& before,
    std::span<const Recipient> after) {
  const std::span<const Recipient> held = before.recipients;

  if (const auto aligned = aligned_records(held, after)) {
    for (const std::size_t i : aligned->differing) {
      auto done = writer.update_record(after[i], before.record_ids[i]);
      if (!done) return done;
    }
    for (const std::size_t i : aligned->versioned) {
      auto done = writer.version(after[i].recipient_key, &after[i], &held[i]);
      if (!done) return done;
    }
    return {};
  }

  std::vector<char> used;
  const std::vector<std::size_t> match = match_records(held, after, used);
  std::vector<std::int64_t> ids(after.size());
  std::vector<std::int64_t> inserted;
  std::unordered_set<std::string_view> touched;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const Recipient& record = after[i];
    if (match[i] != NO_MATCH) {
      ids[i] = before.record_ids[match[i]];
      if (held[match[i]] == record) continue;
      if (auto done = writer.update_record(record, ids[i]); !done) {
        return done;
      }
    } else {
      auto id = writer.insert_record(record);
      if (!id) return std::unexpected(std::move(id.error()));
      ids[i] = *id;
      inserted.push_back(ids[i]);
    }
    touched.insert(record.recipient_key);
  }
  std::vector<std::int64_t> kept_order;
  kept_order.reserve(after.size());
  for (std::size_t j = 0; j < held.size(); ++j) {
    if (used[j]) {
      kept_order.push_back(before.record_ids[j]);
      continue;
    }
    if (auto done = writer.delete_record(before.record_ids[j]); !done) {
      return done;
    }
    touched.insert(held[j].recipient_key);
  }

  // The order: held ids keep their places and new ids follow, ascending, by
  // the order record's rule; only another order is written.
  kept_order.insert(kept_order.end(), inserted.begin(), inserted.end());
  const bool reordered = kept_order != ids;
  if (reordered) {
    if (auto done = writer.write_order(ids); !done) return done;
  }

  // The versions of the keys whose last record differs. A new order may
  // change which record of a repeated key is the last, so it looks at all.
  if (!reordered && touched.empty()) return {};
  const auto* wanted = reordered ? nullptr : &touched;
  const auto last_before = last_records(held, wanted);
  const auto last_after = last_records(after, wanted);
  std::vector<std::string_view> keys;
  keys.reserve(last_before.size() + last_after.size());
  for (const auto& [key, at] : last_before) keys.push_back(key);
  for (const auto& [key, at] : last_after) {
    if (!last_before.contains(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  for (const std::string_view key : keys) {
    const auto old_at = last_before.find(key);
    const auto new_at = last_after.find(key);
    const Recipient* now =
        new_at != last_after.end() ? &after[new_at->second] : nullptr;
    if (old_at != last_before.end() && now != nullptr &&
        held[old_at->second] == *now) {
      continue;
    }
    const Recipient* was =
        old_at != last_before.end() ? &held[old_at->second] : nullptr;
    if (auto done = writer.version(key, now, was); !done) return done;
  }
  return {};
}

std::expected<void, StoreError> write_partial_records(RunWriter& writer,
                                                      const StoreState& before,
                                                      const StateIndex& index,
                                                      PartialLayout& layout) {
  const std::span<const Recipient> held = before.recipients;
  const std::size_t count = held.size();
  PartialEdit& edit = layout.edit;
  const std::vector<std::size_t>& dropped = layout.dropped;
  const std::vector<Placed>& placed = layout.placed;
  const auto record_of = [&](const Placed& p) -> const Recipient& {
    return edit.records[p.record];
  };

  // Which held record each placed one replaces, as match_records finds it
  // over the whole state: the same place, then the same key and item, then
  // the same key. Records of items not named match themselves there (but
  // two of one item and key, moved, which it may trade; here they keep
  // their ids), so only the named items' held records (`dropped`) are left
  // for these.
  std::vector<std::size_t> match(placed.size(), NO_MATCH);  // into `dropped`
  std::vector<char> used(dropped.size(), 0);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Recipient& record = record_of(placed[i]);
    const std::size_t at = placed[i].at;
    if (at < count && held[at].recipient_key == record.recipient_key &&
        held[at].source_row_id == record.source_row_id) {
      match[i] = count_below(dropped, at);
      used[match[i]] = 1;
    }
  }
  match_the_rest(
      placed.size(),
      [&](std::size_t i) -> const Recipient& { return record_of(placed[i]); },
      dropped.size(),
      [&](std::size_t q) -> const Recipient& { return held[dropped[q]]; },
      match, used);

  // The records, in the order write_records takes them, so that new ids
  // come out the same.
  std::vector<std::int64_t> inserted;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Recipient& record = record_of(placed[i]);
    std::int64_t& id = edit.ids[placed[i].record];
    if (match[i] != NO_MATCH) {
      const std::size_t j = dropped[match[i]];
      id = before.record_ids[j];
      if (held[j] == record) continue;
      if (auto done = writer.update_record(record, id); !done) return done;
    } else {
      auto added = writer.insert_record(record);
      if (!added) return std::unexpected(std::move(added.error()));
      id = *added;
      inserted.push_back(id);
    }
  }
  for (std::size_t q = 0; q < dropped.size(); ++q) {
    if (used[q]) continue;
    if (auto done = writer.delete_record(before.record_ids[dropped[q]]);
        !done) {
      return done;
    }
  }

  // The order, by write_records' rule. Records of items not named keep
  // theirs, so the two orders can differ only among the named items' ids
  // that sit between the same two of those: compare each id with that
  // place.
  const std::size_t gap_end = count - dropped.size();
  std::vector<std::pair<std::size_t, std::int64_t>> kept_order;
  std::vector<std::pair<std::size_t, std::int64_t>> new_order;
  for (std::size_t q = 0; q < dropped.size(); ++q) {
    if (used[q]) {
      kept_order.emplace_back(dropped[q] - q, before.record_ids[dropped[q]]);
    }
  }
  for (const std::int64_t id : inserted) kept_order.emplace_back(gap_end, id);
  for (const Placed& p : placed) {
    new_order.emplace_back(p.gap, edit.ids[p.record]);
  }
  if (kept_order != new_order) {
    std::vector<std::int64_t> ids;
    ids.reserve(layout.size_after);
    walk_after(
        edit, count,
        [&](std::size_t j) { ids.push_back(before.record_ids[j]); },
        [&](std::size_t r) { ids.push_back(edit.ids[r]); });
    if (auto done = writer.write_order(ids); !done) return done;
  }

  // The versions: only keys the run's records or the named items' held
  // ones have can have another last record; those are found by the index.
  std::vector<std::string_view> keys;
  keys.reserve(dropped.size() + placed.size());
  std::unordered_map<std::string_view, std::size_t> last_placed;
  for (const std::size_t at : dropped) keys.push_back(held[at].recipient_key);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    keys.push_back(record_of(placed[i]).recipient_key);
    last_placed[keys.back()] = i;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string_view key : keys) {
    const std::vector<std::size_t> places =
        places_of(held, index.keys, key, key_of);
    const Recipient* old = places.empty() ? nullptr : &held[places.back()];
    const Recipient* now = nullptr;
    std::size_t now_at = 0;
    for (auto it = places.rbegin(); it != places.rend(); ++it) {
      if (std::binary_search(dropped.begin(), dropped.end(), *it)) continue;
      now = &held[*it];
      now_at = layout.after_of(*it);
      break;
    }
    if (const auto found = last_placed.find(key); found != last_placed.end()) {
      const Placed& p = placed[found->second];
      if (now == nullptr || p.at > now_at) now = &record_of(p);
    }
    if (old != nullptr && now != nullptr && *old == *now) continue;
    if (auto added = writer.version(key, now, old); !added) return added;
  }
  return {};
}

}  // namespace service::sync::recipient_store::detail
