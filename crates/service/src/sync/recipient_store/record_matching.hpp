// Which held record each record of a run replaces, so that a record keeps
// its id: the same place, then the same key and item, then the same key.
// Pure, no SQLite; borrows what it is given for the call only. Private to
// the store.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store::detail {

// A record that replaces none: a new one.
inline constexpr std::size_t NO_MATCH = static_cast<std::size_t>(-1);

struct PairHash {
  std::size_t operator()(
      const std::pair<std::string_view, std::string_view>& pair) const {
    const std::size_t first = std::hash<std::string_view>{}(pair.first);
    return first ^ (std::hash<std::string_view>{}(pair.second) + 0x9e3779b9 +
                    (first << 6) + (first >> 2));
  }
};

// Indices of some records, taken from the front as they are matched.
struct Candidates {
  std::vector<std::size_t> indices{};
  std::size_t next = 0;
};

// Completes `match` (NO_MATCH where none yet) of the `count` records
// `record(i)` gives with the unused of the `pool` records `held(j)` gives,
// marking each taken in `used`: one of the same key and item first, then of
// the same key, the earliest each time.
template <typename Record, typename Held>
void match_the_rest(std::size_t count, const Record& record, std::size_t pool,
                    const Held& held, std::vector<std::size_t>& match,
                    std::vector<char>& used) {
  std::unordered_map<std::pair<std::string_view, std::string_view>, Candidates,
                     PairHash>
      by_item;
  std::unordered_map<std::string_view, Candidates> by_key;
  for (std::size_t j = 0; j < pool; ++j) {
    if (used[j]) continue;
    const Recipient& candidate = held(j);
    by_item[{candidate.recipient_key, candidate.source_row_id}]
        .indices.push_back(j);
    by_key[candidate.recipient_key].indices.push_back(j);
  }
  const auto take = [&](Candidates& from) -> std::size_t {
    while (from.next < from.indices.size() && used[from.indices[from.next]]) {
      ++from.next;
    }
    if (from.next == from.indices.size()) return NO_MATCH;
    const std::size_t j = from.indices[from.next++];
    used[j] = 1;
    return j;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (match[i] != NO_MATCH) continue;
    const Recipient& r = record(i);
    const auto found = by_item.find({r.recipient_key, r.source_row_id});
    if (found != by_item.end()) match[i] = take(found->second);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (match[i] != NO_MATCH) continue;
    const auto found = by_key.find(record(i).recipient_key);
    if (found != by_key.end()) match[i] = take(found->second);
  }
}

// For each record of `after`, the record of `before` it replaces
// (NO_MATCH: a new one); `used` comes back marking the records of `before`
// taken. A board whose items move keeps its ids. With `same` given, it comes
// back marking the records of `after` equal to the one they replace,
// compared while both are at hand.
[[nodiscard]] std::vector<std::size_t> match_records(
    std::span<const Recipient> before, std::span<const Recipient> after,
    std::vector<char>& used, std::vector<char>* same = nullptr);

// What differs when `after` holds the held records' keys and items in their
// places, as a whole run of an unchanged board gives: the indices of the
// records that differ, and of those the ones last of their key, whose key
// gets a version, in key order.
struct Aligned {
  std::vector<std::size_t> differing;
  std::vector<std::size_t> versioned;
};
// Nullopt for any other run. One pass, so that each held record is read
// once while its bytes are at hand: the held records were read long before
// and are cold by now.
[[nodiscard]] std::optional<Aligned> aligned_records(
    std::span<const Recipient> held, std::span<const Recipient> after);

// True when the records `match` pairs with held ones (see match_records)
// stand in the order of those held records: then a key none of whose
// records changed keeps its last record.
[[nodiscard]] bool keeps_matched_order(std::span<const std::size_t> match);

// The index of the last record of each key in `records`; the keys borrow
// from `records`.
[[nodiscard]] boost::unordered_flat_map<std::string_view, std::size_t>
last_records(std::span<const Recipient> records);

}  // namespace service::sync::recipient_store::detail
