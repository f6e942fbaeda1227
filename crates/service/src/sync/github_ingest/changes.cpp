#include "sync/github_ingest/changes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace service::sync::github_ingest {
namespace {

// The index keeps records by address and finds them by key text, so a slot
// costs one pointer and indexing copies nothing.
struct KeyHash {
  using is_transparent = void;
  // libstdc++'s string hash mixes every bit already; no second mixing pass.
  using is_avalanching = void;
  [[nodiscard]] std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
  [[nodiscard]] std::size_t operator()(const Recipient* record) const noexcept {
    return (*this)(std::string_view(record->recipient_key));
  }
};

struct KeyEqual {
  using is_transparent = void;
  static std::string_view key_of(std::string_view key) noexcept { return key; }
  static std::string_view key_of(const Recipient* record) noexcept {
    return record->recipient_key;
  }
  template <typename A, typename B>
  [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
    return key_of(a) == key_of(b);
  }
};

using Index = boost::unordered_flat_set<const Recipient*, KeyHash, KeyEqual>;

// What became of one previous record.
enum class Fate : std::uint8_t {
  unmatched,   // no current record has its key: removed
  same,        // the last current record of its key agrees on watched fields
  changed,     // the last current record of its key differs in one
  superseded,  // a later previous record has the same key and counts instead
};

template <std::size_t I>
bool field_differs(const Recipient& before, const Recipient& after) {
  constexpr WatchedField field = WATCHED_FIELDS[I];
  if constexpr (field.text != nullptr) {
    return before.*field.text != after.*field.text;
  } else {
    return before.*field.optional != after.*field.optional;
  }
}

// Unrolled over the constant list, so each comparison is as direct as a
// hand-written one; the first difference ends it.
bool watched_fields_differ(const Recipient& before, const Recipient& after) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (field_differs<I>(before, after) || ...);
  }
  (std::make_index_sequence<WATCHED_FIELDS.size()>());
}

// A key with its first 16 bytes as two big-endian integers, zero-padded.
// Integer order of the prefix agrees with byte order of the texts wherever
// the prefixes differ; only equal prefixes need the full comparison.
struct SortKey {
  std::uint64_t high;
  std::uint64_t low;
  const std::string* text;
};

std::uint64_t big_endian(const unsigned char* bytes) noexcept {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::little) {
    value = std::byteswap(value);
  }
  return value;
}

SortKey sort_key(const std::string& text) noexcept {
  std::array<unsigned char, 16> prefix{};
  std::memcpy(prefix.data(), text.data(), std::min(text.size(), prefix.size()));
  return {big_endian(prefix.data()), big_endian(prefix.data() + 8), &text};
}

bool operator<(const SortKey& a, const SortKey& b) noexcept {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  return std::string_view(*a.text) < std::string_view(*b.text);
}

bool operator==(const SortKey& a, const SortKey& b) noexcept {
  return a.high == b.high && a.low == b.low && *a.text == *b.text;
}

// Sorted by unsigned byte order, each key once.
std::vector<std::string> sorted_unique_copies(std::vector<SortKey>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const SortKey& key : keys) texts.push_back(*key.text);
  return texts;
}

}  // namespace

// One hash index, over the previous list, serves every question: each
// current record looks up its key there once, and what it finds is noted
// per previous record, so removed and changed keys come from one walk over
// the previous list in its order. New keys are only collected; sorting them
// also brings repeats of a key together, which then go.
RecipientChanges detect_changes(std::span<const Recipient> previous,
                                std::span<const Recipient> current) {
  std::vector<Fate> fates(previous.size(), Fate::unmatched);
  std::vector<bool> is_new(current.size(), false);
  std::size_t new_count = 0;
  {
    Index index;
    index.reserve(previous.size());
    // From the back, so that the last record of a key is the one kept.
    for (std::size_t i = previous.size(); i-- > 0;) {
      if (!index.insert(&previous[i]).second) fates[i] = Fate::superseded;
    }
    for (std::size_t i = 0; i < current.size(); ++i) {
      const Recipient& record = current[i];
      const auto match = index.find(std::string_view(record.recipient_key));
      if (match == index.end()) {
        is_new[i] = true;
        ++new_count;
        continue;
      }
      // A later current record of the same key overwrites this verdict.
      const Recipient& before = **match;
      fates[static_cast<std::size_t>(&before - previous.data())] =
          watched_fields_differ(before, record) ? Fate::changed : Fate::same;
    }
  }

  std::vector<SortKey> fresh;
  fresh.reserve(new_count);
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (is_new[i]) fresh.push_back(sort_key(current[i].recipient_key));
  }
  const auto count = [&](Fate fate) {
    return static_cast<std::size_t>(
        std::count(fates.begin(), fates.end(), fate));
  };
  std::vector<SortKey> changed;
  std::vector<SortKey> removed;
  changed.reserve(count(Fate::changed));
  removed.reserve(count(Fate::unmatched));
  for (std::size_t i = 0; i < previous.size(); ++i) {
    if (fates[i] == Fate::changed) {
      changed.push_back(sort_key(previous[i].recipient_key));
    } else if (fates[i] == Fate::unmatched) {
      removed.push_back(sort_key(previous[i].recipient_key));
    }
  }

  return {
      .new_recipients = sorted_unique_copies(fresh),
      .changed_recipients = sorted_unique_copies(changed),
      .removed_recipients = sorted_unique_copies(removed),
  };
}

}  // namespace service::sync::github_ingest
