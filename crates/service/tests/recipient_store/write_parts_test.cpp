// The pure parts of a run's write, without a store: how a partial run
// merges, how its layout and edit agree with that merge, and which held
// record each of a run's records replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recipient_store/store_support.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/partial_edit.hpp"
#include "sync/recipient_store/record_matching.hpp"

namespace service::sync::recipient_store {
namespace {

using testing::record;

// Records as "key/item/user", space separated: a failure shows them whole.
std::string render(std::span<const Recipient> records) {
  // A record without a username ends in the second slash. The "u" in the expected strings is the
  // username record() gives when the caller passes none.
  std::string out;
  for (const Recipient& r : records) {
    if (!out.empty()) out += ' ';
    out += r.recipient_key + '/' + r.source_row_id + '/' +
           r.discord_username.value_or("");
  }
  return out;
}

// A held state: item 1 has two records apart (a, then c after item 2's b),
// item 3 one record of a key item 1 also has.
const std::vector<Recipient> HELD = {record("a", "1"), record("b", "2"),
                                     record("c", "1"), record("a", "3"),
                                     record("d", "4")};

// One partial run over HELD: the items it names, the records read for them, and the whole state
// afterwards as render() gives it. Two tests run these rows, so a row must hold for both the merge
// and the in-place edit.
struct PartialCase {
  const char* name;
  std::vector<std::string> ids;
  std::vector<Recipient> records;
  std::string merged;
};

// In the row naming items 9 and 2, f/2 takes the place of b/2, while z/8 and e/9 follow d/4 in the
// order of `records`, not of `ids`.
const std::vector<PartialCase> PARTIAL_CASES = {
    {"nothing named", {}, {}, "a/1/u b/2/u c/1/u a/3/u d/4/u"},
    {"an item read again, in place",
     {"4"},
     {record("d", "4", "v")},
     "a/1/u b/2/u c/1/u a/3/u d/4/v"},
    {"an item's records take the place of its first",
     {"1"},
     {record("x", "1", "v"), record("y", "1", "v")},
     "x/1/v y/1/v b/2/u a/3/u d/4/u"},
    {"an item's key renamed, in place",
     {"2"},
     {record("r", "2")},
     "a/1/u r/2/u c/1/u a/3/u d/4/u"},
    {"keys renamed in place beside an item not held",
     {"4", "2"},
     {record("s", "4"), record("n", "7"), record("r", "2")},
     "a/1/u r/2/u c/1/u a/3/u s/4/u n/7/u"},
    {"an item named without records is dropped", {"1", "3"}, {}, "b/2/u d/4/u"},
    {"a record's own item counts as named",
     {},
     {record("b", "2", "v"), record("b", "2", "w")},
     "a/1/u b/2/v b/2/w c/1/u a/3/u d/4/u"},
    {"items not held go at the end, in their order",
     {"9", "2"},
     {record("z", "8"), record("e", "9"), record("f", "2", "v")},
     "a/1/u f/2/v c/1/u a/3/u d/4/u z/8/u e/9/u"},
    {"an item named twice counts once",
     {"3", "3"},
     {record("a", "3", "v")},
     "a/1/u b/2/u c/1/u a/3/v d/4/u"},
};

TEST(WriteParts, MergePartialPlacesEachNamedItem) {
  for (const PartialCase& c : PARTIAL_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(merge_partial(HELD, c.ids, c.records)), c.merged);
  }
}

// The kept write finds places through the index and edits the kept state in
// place when it can: its layout and edit must land each record where the
// merge does, and leave the index a fresh one would be.
TEST(WriteParts, LayoutAndEditAgreeWithTheMerge) {
  for (const PartialCase& c : PARTIAL_CASES) {
    SCOPED_TRACE(c.name);
    // Built afresh for each row, because apply_edit changes the state in place. The run number 4
    // differs from the 5 applied below, so a number left as it was shows.
    StoreState state{.last_run = 4, .recipients = HELD, .record_ids = {}};
    for (std::size_t i = 0; i < HELD.size(); ++i) {
      state.record_ids.push_back(static_cast<std::int64_t>(10 + i));
    }
    StateIndex index = index_state(state);
    const std::vector<Recipient> merged =
        merge_partial(state.recipients, c.ids, c.records);
    detail::PartialLayout layout =
        detail::lay_out_partial(state, index, c.ids, c.records);

    EXPECT_EQ(layout.size_after, merged.size());
    // `at` is a place in the state after the run, `record` an index into the edit's own records.
    // The bound is asserted, not just expected, because the next line indexes with it.
    for (const detail::Placed& p : layout.placed) {
      ASSERT_LT(p.at, merged.size());
      EXPECT_EQ(merged[p.at], layout.edit.records[p.record]) << p.at;
    }
    for (std::size_t j = 0; j < HELD.size(); ++j) {
      // binary_search needs `dropped` in ascending order. Held records not listed there must reach
      // their new place unchanged: when x/1 and y/1 replace a/1 and c/1, b/2 moves from place 1 to
      // place 2, while a/3 stays at 3.
      if (std::binary_search(layout.dropped.begin(), layout.dropped.end(), j)) {
        continue;
      }
      ASSERT_LT(layout.after_of(j), merged.size());
      EXPECT_EQ(merged[layout.after_of(j)], HELD[j]) << j;
    }

    // The ids the write would give: held ones stay with their records.
    for (std::size_t r = 0; r < layout.edit.ids.size(); ++r) {
      layout.edit.ids[r] = static_cast<std::int64_t>(100 + r);
    }
    std::vector<std::int64_t> ids_after;
    // walk_after goes through the state after the run in order, giving a held record's old place
    // to the first callback and a new record's index to the second. The ids are gathered before
    // apply_edit, which rewrites state.record_ids.
    detail::walk_after(
        layout.edit, HELD.size(),
        [&](std::size_t j) { ids_after.push_back(state.record_ids[j]); },
        [&](std::size_t r) { ids_after.push_back(layout.edit.ids[r]); });
    detail::apply_edit(state, index, layout.edit, 5);
    EXPECT_EQ(render(state.recipients), c.merged);
    EXPECT_EQ(state.record_ids, ids_after);
    EXPECT_EQ(state.last_run, 5);
    // apply_edit updates the index along with the state; comparing it with one built from scratch
    // catches an entry that still points to an old place.
    const StateIndex fresh = index_state(state);
    EXPECT_EQ(index.last_run, 5);
    EXPECT_EQ(index.records, fresh.records);
    EXPECT_EQ(index.items, fresh.items);
    EXPECT_EQ(index.keys, fresh.keys);
  }
}

// The result has one entry for each record of `after`: the index of the `before` record it takes
// over, or NO_MATCH. In the row with k/2 ahead of k/1, matching item and key first gives 1 and 0;
// by key alone k/2 would take the earliest, 0.
TEST(WriteParts, MatchRecordsKeepsIdsByPlaceThenItemThenKey) {
  constexpr std::size_t NEW = detail::NO_MATCH;
  struct Case {
    const char* name;
    std::vector<Recipient> before;
    std::vector<Recipient> after;
    std::vector<std::size_t> match;
  };
  const Case cases[] = {
      {"the same places",
       {record("a", "1"), record("b", "2")},
       {record("a", "1", "v"), record("b", "2")},
       {0, 1}},
      {"moved items keep their records",
       {record("a", "1"), record("b", "2"), record("c", "3")},
       {record("c", "3"), record("a", "1"), record("b", "2")},
       {2, 0, 1}},
      {"a key on another item keeps its record",
       {record("a", "1"), record("b", "2")},
       {record("b", "2"), record("a", "9")},
       {1, 0}},
      {"the same key and item before the same key alone",
       {record("k", "1"), record("k", "2")},
       {record("k", "2"), record("k", "1"), record("x", "0")},
       {1, 0, NEW}},
      {"a repeated key takes the earliest left each time",
       {record("k", "1"), record("k", "2"), record("k", "3")},
       {record("k", "8"), record("k", "9")},
       {0, 1}},
      {"new keys and gone ones",
       {record("a", "1"), record("b", "2")},
       {record("c", "3")},
       {NEW}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // match_records sizes and fills this itself: one flag for each `before` record, set when an
    // `after` record took it.
    std::vector<char> used;
    EXPECT_EQ(detail::match_records(c.before, c.after, used), c.match);
    std::vector<char> taken(c.before.size(), 0);
    for (const std::size_t j : c.match) {
      if (j != NEW) taken[j] = 1;
    }
    EXPECT_EQ(used, taken);
  }
}

// aligned_records compares place by place: `differing` lists the places whose record changed,
// `versioned` those among them that are the last record of their key. The latter come in key
// order, so changes at 1, 2 and 3 give 3, 1, 2 for the keys a, b, k. A moved item or an extra
// record gives nullopt.
TEST(WriteParts, AlignedRecordsVersionOnlyAKeysLastRecord) {
  struct Case {
    const char* name;
    std::vector<Recipient> after;
    std::optional<detail::Aligned> found;
  };
  // Key k has records at 0 and 2, key b at 1, key a at 3.
  const std::vector<Recipient> held = {record("k", "1"), record("b", "2"),
                                       record("k", "3"), record("a", "4")};
  const Case cases[] = {
      {"unchanged", held, detail::Aligned{}},
      {"a key's earlier record differs: no version",
       {record("k", "1", "v"), record("b", "2"), record("k", "3"),
        record("a", "4")},
       detail::Aligned{.differing = {0}, .versioned = {}}},
      {"both of a key's records differ: one version",
       {record("k", "1", "v"), record("b", "2"), record("k", "3", "v"),
        record("a", "4")},
       detail::Aligned{.differing = {0, 2}, .versioned = {2}}},
      {"versions in key order",
       {record("k", "1"), record("b", "2", "v"), record("k", "3", "v"),
        record("a", "4", "v")},
       detail::Aligned{.differing = {1, 2, 3}, .versioned = {3, 1, 2}}},
      {"an item moved", {held[1], held[0], held[2], held[3]}, std::nullopt},
      {"a record more",
       {held[0], held[1], held[2], held[3], held[3]},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<detail::Aligned> found =
        detail::aligned_records(held, c.after);
    // An assertion, since the comparisons below dereference both sides once `found` has a value.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found) continue;
    EXPECT_EQ(found->differing, c.found->differing);
    EXPECT_EQ(found->versioned, c.found->versioned);
  }
}

}  // namespace
}  // namespace service::sync::recipient_store
