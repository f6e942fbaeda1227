// Change detection over two arbitrary lists: the three key lists are sorted,
// free of repeats and disjoint, each key comes from the side it should, and
// neither the order of distinct keys nor anything but the last record of a
// repeated key matters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"

namespace {

namespace gi = service::sync::github_ingest;
using Recipients = std::vector<gi::Recipient>;
using Keys = std::vector<std::string>;

// std::string orders by char_traits<char>, which compares unsigned bytes.
bool sorted_without_repeats(const Keys& keys) {
  return std::adjacent_find(keys.begin(), keys.end(),
                            [](const std::string& a, const std::string& b) {
                              return !(a < b);
                            }) == keys.end();
}

bool disjoint(const Keys& a, const Keys& b) {
  Keys both;
  std::ranges::set_intersection(a, b, std::back_inserter(both));
  return both.empty();
}

using Index = std::map<std::string, const gi::Recipient*>;

// Key to the record that counts for it: the last one, or with `first_wins`
// the first one.
Index index(const Recipients& list, bool first_wins = false) {
  Index result;
  for (const gi::Recipient& recipient : list) {
    if (first_wins) {
      result.try_emplace(recipient.recipient_key, &recipient);
    } else {
      result.insert_or_assign(recipient.recipient_key, &recipient);
    }
  }
  return result;
}

// The list with one record per key: the one that `index` keeps.
Recipients deduplicated(const Recipients& list, bool first_wins) {
  Recipients result;
  for (const auto& [key, recipient] : index(list, first_wins)) {
    result.push_back(*recipient);
  }
  return result;
}

// The list in another order in which records of one key keep their order:
// sorting by a random rank per key, then by place, moves keys, not repeats.
Recipients shuffled(const Recipients& list, std::minstd_rand& random) {
  std::map<std::string, std::uint32_t> rank;
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto [at, added] = rank.try_emplace(
        list[i].recipient_key, static_cast<std::uint32_t>(random()));
    order.emplace_back(at->second, i);
  }
  std::ranges::sort(order);
  Recipients result;
  for (const auto& [key_rank, i] : order) result.push_back(list[i]);
  return result;
}

// The list with the records of each key in reverse order, each key keeping
// the places its records had.
Recipients repeats_reversed(const Recipients& list) {
  std::map<std::string, std::vector<std::size_t>> places;
  for (std::size_t i = 0; i < list.size(); ++i) {
    places[list[i].recipient_key].push_back(i);
  }
  Recipients result = list;
  for (const auto& [key, at] : places) {
    for (std::size_t i = 0; i < at.size(); ++i) {
      result[at[i]] = list[at[at.size() - 1 - i]];
    }
  }
  return result;
}

bool watched_fields_differ(const gi::Recipient& a, const gi::Recipient& b) {
  return a.source_row_id != b.source_row_id ||
         a.discord_username != b.discord_username ||
         a.discord_user_id != b.discord_user_id;
}

void check_against_model(const Index& before, const Index& after,
                         const gi::RecipientChanges& changes) {
  Keys added;
  Keys changed;
  Keys removed;
  for (const auto& [key, recipient] : after) {
    const auto match = before.find(key);
    if (match == before.end()) {
      added.push_back(key);
    } else if (watched_fields_differ(*match->second, *recipient)) {
      changed.push_back(key);
    }
  }
  for (const auto& [key, recipient] : before) {
    if (!after.contains(key)) removed.push_back(key);
  }
  FUZZ_CHECK(changes.new_recipients == added);
  FUZZ_CHECK(changes.changed_recipients == changed);
  FUZZ_CHECK(changes.removed_recipients == removed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  service::fuzz::ByteReader in(std::span(data, size));
  const auto seed = static_cast<std::minstd_rand::result_type>(in.byte());
  Recipients previous;
  Recipients current;
  while (!in.empty()) {
    const std::uint8_t flags = in.byte();
    Recipients& list = (flags & 0x01) != 0 ? current : previous;
    list.push_back(service::fuzz::decode_recipient(in, flags));
  }

  const gi::RecipientChanges changes = gi::detect_changes(previous, current);
  FUZZ_CHECK(sorted_without_repeats(changes.new_recipients));
  FUZZ_CHECK(sorted_without_repeats(changes.changed_recipients));
  FUZZ_CHECK(sorted_without_repeats(changes.removed_recipients));
  FUZZ_CHECK(disjoint(changes.new_recipients, changes.changed_recipients));
  FUZZ_CHECK(disjoint(changes.new_recipients, changes.removed_recipients));
  FUZZ_CHECK(disjoint(changes.changed_recipients, changes.removed_recipients));
  const auto before = index(previous);
  const auto after = index(current);
  for (const std::string& key : changes.new_recipients) {
    FUZZ_CHECK(after.contains(key) && !before.contains(key));
  }
  for (const std::string& key : changes.removed_recipients) {
    FUZZ_CHECK(before.contains(key) && !after.contains(key));
  }
  check_against_model(before, after, changes);

  std::minstd_rand random(seed);
  FUZZ_CHECK(gi::detect_changes(shuffled(previous, random), current) ==
             changes);
  FUZZ_CHECK(gi::detect_changes(previous, shuffled(current, random)) ==
             changes);

  // Only the last record of a key counts: dropping the earlier ones changes
  // nothing, and reversing the repeats makes the first record the one that
  // counts.
  FUZZ_CHECK(gi::detect_changes(deduplicated(previous, false),
                                deduplicated(current, false)) == changes);
  FUZZ_CHECK(gi::detect_changes(repeats_reversed(previous),
                                repeats_reversed(current)) ==
             gi::detect_changes(deduplicated(previous, true),
                                deduplicated(current, true)));
  return 0;
}
