/*
 * Runs detect_changes on pairs of previous and current recipient lists and compares the new,
 * changed and removed keys it returns with expected lists. Two helpers build records that carry
 * just a key and a row id, so a test decides through the row id whether a key present on both
 * sides counts as changed. Small tables cover ordering and field rules, and a generated list of
 * 3000 keys covers scale. Expected key lists must be written in byte order, because the comparison
 * is element by element.
 */
#include "sync/github_ingest/changes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/render.hpp"

namespace service::sync::github_ingest {
namespace {

using Keys = std::vector<std::string>;

// The optional Discord fields stay absent here. Two records built with the same key and the
// default row id are therefore equal, and a test passes another row id when it wants a change.
Recipient keyed(std::string key, std::string row_id = "row") {
  return {.source_row_id = std::move(row_id), .recipient_key = std::move(key)};
}

// The shared default row id keeps changed_recipients empty for keys found in both lists, so these
// cases exercise only new and removed keys.
std::vector<Recipient> keyed_list(const Keys& keys) {
  std::vector<Recipient> list;
  for (const std::string& key : keys) list.push_back(keyed(key));
  return list;
}

TEST(DetectChanges, SortsDistinctKeysByUnsignedBytes) {
  struct Case {
    const char* name;
    Keys previous;
    Keys current;
    RecipientChanges changes;
  };
  // A key listed twice is reported once: b, a, b gives a, b. The bytes 0x7f and 0xc3 pin unsigned
  // comparison, since as signed chars 0xc3 would be negative and sort before the letters. Lists
  // left out of an expected value must come back empty.
  const Case cases[] = {
      {"both empty", {}, {}, {}},
      {"all new, repeats once",
       {},
       {"b", "a", "b"},
       {.new_recipients = {"a", "b"}}},
      {"all removed", {"y", "x"}, {}, {.removed_recipients = {"x", "y"}}},
      {"same keys in another order", {"a", "b", "c"}, {"c", "a", "b"}, {}},
      {"byte order, not case or locale",
       {},
       {"b", "B", "a", "ab", "\xc3\xa9", "\x7f", "Z"},
       {.new_recipients = {"B", "Z", "a", "ab", "b", "\x7f", "\xc3\xa9"}}},
      {"keys match exactly",
       {"octocat"},
       {"Octocat"},
       {.new_recipients = {"Octocat"}, .removed_recipients = {"octocat"}}},
      {"empty key is a key", {"", "a"}, {"a"}, {.removed_recipients = {""}}},
      {"mixed",
       {"kept", "gone2", "gone1"},
       {"new2", "kept", "new1"},
       {.new_recipients = {"new1", "new2"},
        .removed_recipients = {"gone1", "gone2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_changes(keyed_list(c.previous), keyed_list(c.current)),
              c.changes);
  }
}

TEST(DetectChanges, OnlyWatchedFieldsMakeAKeyChanged) {
  const Recipient base{.source_row_id = "id",
                       .discord_username = "user",
                       .discord_user_id = "1",
                       .recipient_key = "k"};
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each edits its own
    // copy of the base record.
    void (*edit)(Recipient&);
    bool changed;
  };
  const Case cases[] = {
      {"nothing", [](Recipient&) {}, false},
      {"source row id", [](Recipient& r) { r.source_row_id = "other"; }, true},
      {"discord username", [](Recipient& r) { r.discord_username = "u2"; },
       true},
      {"discord username absent",
       [](Recipient& r) { r.discord_username.reset(); }, true},
      {"discord username empty", [](Recipient& r) { r.discord_username = ""; },
       true},
      {"discord user id", [](Recipient& r) { r.discord_user_id = "2"; }, true},
      {"discord user id absent",
       [](Recipient& r) { r.discord_user_id.reset(); }, true},
      {"unwatched fields",
       [](Recipient& r) {
         // These fields are set together, so a failure of this case shows that one of them is
         // being compared but not which.
         r.avatar_hash = "h";
         r.avatar_gh_sha = "s";
         r.shopify_profile_url = "u";
         r.purpose = "p";
         r.purpose_color = "#ffffff";
         r.vision_rx_od = "od";
         r.vision_rx_os = "os";
         r.product_names = {"a"};
         r.product_shopify_urls = {"b"};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recipient edited = base;
    c.edit(edited);
    const RecipientChanges expected{.changed_recipients =
                                        c.changed ? Keys{"k"} : Keys{}};
    EXPECT_EQ(detect_changes(std::vector{base}, std::vector{edited}), expected);
    // Swapping the sides shows that the comparison is symmetric: a value that disappears counts as
    // a change just like one that appears.
    EXPECT_EQ(detect_changes(std::vector{edited}, std::vector{base}), expected);
  }
}

// An absent optional and an empty string are different values, so going from one to the other must
// report the key as changed.
TEST(DetectChanges, AbsentDiffersFromEmpty) {
  const Recipient absent = keyed("k");
  EXPECT_EQ(detect_changes(std::vector{absent}, std::vector{absent}),
            RecipientChanges{});
  Recipient empty_username = absent;
  empty_username.discord_username = "";
  Recipient empty_user_id = absent;
  empty_user_id.discord_user_id = "";
  const RecipientChanges changed{.changed_recipients = {"k"}};
  EXPECT_EQ(detect_changes(std::vector{absent}, std::vector{empty_username}),
            changed);
  EXPECT_EQ(detect_changes(std::vector{absent}, std::vector{empty_user_id}),
            changed);
}

// With r1 before, the current list r1, r2 ends on r2 and is a change, while r2, r1 ends on r1 and
// is not. The last two checks apply the same rule to the previous list.
TEST(DetectChanges, TheLastRecordOfARepeatedKeyCounts) {
  const Recipient old_record = keyed("k", "r1");
  const Recipient other = keyed("k", "r2");
  const RecipientChanges changed{.changed_recipients = {"k"}};
  EXPECT_EQ(
      detect_changes(std::vector{old_record}, std::vector{old_record, other}),
      changed);
  EXPECT_EQ(
      detect_changes(std::vector{old_record}, std::vector{other, old_record}),
      RecipientChanges{});
  EXPECT_EQ(
      detect_changes(std::vector{other, old_record}, std::vector{old_record}),
      RecipientChanges{});
  EXPECT_EQ(
      detect_changes(std::vector{old_record, other}, std::vector{old_record}),
      changed);
}

TEST(DetectChanges, ChangedKeysAreSortedWhicheverSideIsSmaller) {
  std::vector<Recipient> previous;
  std::vector<Recipient> current;
  for (const char* key : {"d", "b", "c", "a"}) {
    previous.push_back(keyed(key, "old"));
    current.push_back(keyed(key, "new"));
  }
  const Keys all{"a", "b", "c", "d"};
  // The extra keys make the lists six and four long, so the two calls below cover both size
  // orders. They would appear as removed or new, which is why only changed_recipients is compared.
  previous.push_back(keyed("only-previous-1"));
  previous.push_back(keyed("only-previous-2"));
  EXPECT_EQ(detect_changes(previous, current).changed_recipients, all);
  EXPECT_EQ(detect_changes(current, previous).changed_recipients, all);
}

TEST(DetectChanges, LargeInputsMatchAReferenceAndRepeat) {
  // Enough keys to spread over many buckets, so hash order shows if unsorted.
  std::vector<Recipient> previous;
  std::vector<Recipient> current;
  Keys new_keys;
  Keys changed_keys;
  Keys removed_keys;
  for (int i = 0; i < 3000; ++i) {
    // 7919 and 3000 share no factor, so each i gives a different key in scattered order: i = 1
    // gives user1919. The remainder of i by 4 then puts 750 keys in each group.
    const std::string key = "user" + std::to_string(i * 7919 % 3000);
    switch (i % 4) {
      case 0:
        current.push_back(keyed(key));
        new_keys.push_back(key);
        break;
      case 1:
        previous.push_back(keyed(key));
        removed_keys.push_back(key);
        break;
      case 2:
        previous.push_back(keyed(key, "a"));
        current.push_back(keyed(key, "b"));
        changed_keys.push_back(key);
        break;
      default:
        previous.push_back(keyed(key));
        current.push_back(keyed(key));
    }
  }
  std::ranges::sort(new_keys);
  std::ranges::sort(changed_keys);
  std::ranges::sort(removed_keys);
  // Initialised by position, so this relies on the members being declared in the order new,
  // changed, removed.
  const RecipientChanges expected{new_keys, changed_keys, removed_keys};
  EXPECT_EQ(detect_changes(previous, current), expected);
  // No key repeats within a list, so reversing cannot alter which record counts and the result
  // must stay the same.
  std::ranges::reverse(previous);
  std::ranges::reverse(current);
  EXPECT_EQ(detect_changes(previous, current), expected);
}

}  // namespace
}  // namespace service::sync::github_ingest
