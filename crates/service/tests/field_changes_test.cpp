/*
 * Checks that the field-level changes and the key-level change detection tell one story about the
 * same two lists of recipients. In the table test, `detect_changes` runs first and its changed
 * keys go straight into `field_changes`, so a case fails if either of them disagrees with the
 * expected list. The second test passes keys in by hand, because detection would not call such
 * keys changed. Both build their recipients with `record`, where a text left out is absent rather
 * than empty.
 */
#include "sync/github_ingest/field_changes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/github_ingest/changes.hpp"

namespace service::sync::github_ingest {
namespace {

using Text = std::optional<std::string>;

// The key comes first and the row id second, the reverse of the order in `Recipient`, so that the
// tables read by key.
Recipient record(std::string key, std::string row_id, Text username = {},
                 Text user_id = {}) {
  return {.source_row_id = std::move(row_id),
          .discord_username = std::move(username),
          .discord_user_id = std::move(user_id),
          .recipient_key = std::move(key)};
}

// Field changes must agree with change detection: exactly the keys it calls
// changed have field changes, with the same last-record rule, and only
// watched fields show.
TEST(FieldChanges, ListTheWatchedFieldsThatMadeAKeyChanged) {
  struct Case {
    const char* name;
    std::vector<Recipient> previous;
    std::vector<Recipient> current;
    std::vector<FieldChange> changes;
  };
  // Differs from `record("a", "1")` in the colour alone, so the case using it shows that the
  // colour is not watched.
  Recipient purple = record("a", "1");
  purple.purpose_color = "#800080";
  const Case cases[] = {
      {"nothing differs", {record("a", "1", "u")}, {record("a", "1", "u")}, {}},
      {"unwatched fields do not count", {record("a", "1")}, {purple}, {}},
      {"every watched field, in their order",
       {record("a", "1", "old", {})},
       {record("a", "2", "new", "")},
       {{"a", "source_row_id", "1", "2"},
        {"a", "discord_username", "old", "new"},
        {"a", "discord_user_id", std::nullopt, ""}}},
      {"present turns absent",
       {record("a", "1", "u")},
       {record("a", "1")},
       {{"a", "discord_username", "u", std::nullopt}}},
      {"last record of a key on each side counts",
       {record("a", "1", "x"), record("a", "1", "first")},
       {record("a", "1", "first"), record("a", "1", "last")},
       {{"a", "discord_username", "first", "last"}}},
      {"keys in the order change detection sorts them",
       {record("b", "1"), record("a", "1"), record("gone", "1")},
       {record("new", "1"), record("a", "2"), record("b", "3")},
       {{"a", "source_row_id", "1", "2"}, {"b", "source_row_id", "1", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecipientChanges changes = detect_changes(c.previous, c.current);
    // New and removed keys are not in `changed_recipients`, so in the last case "gone" and "new"
    // give nothing while "a" comes before "b".
    EXPECT_EQ(field_changes(c.previous, c.current, changes.changed_recipients),
              c.changes);
  }
}

TEST(FieldChanges, KeysMissingFromEitherSideGiveNothing) {
  const std::vector<Recipient> previous = {record("old", "1")};
  const std::vector<Recipient> current = {record("new", "1")};
  // One key is only in the previous list, one only in the current list and one in neither. Each
  // must be passed over, not reported as a field turning present or absent.
  const std::vector<std::string> keys = {"old", "new", "neither"};
  EXPECT_EQ(field_changes(previous, current, keys), std::vector<FieldChange>{});
}

}  // namespace
}  // namespace service::sync::github_ingest
