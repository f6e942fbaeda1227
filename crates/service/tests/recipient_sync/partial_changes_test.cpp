// The changes of a partial run over the touched records only, against the
// same changes computed over the whole merged state.
#include "sync/recipient_sync/partial_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::sync::recipient_sync {
namespace {

namespace store = sync::recipient_store;

store::Recipient record(std::string item, std::string key,
                        std::string discord) {
  return {.source_row_id = std::move(item),
          .discord_username = std::move(discord),
          .recipient_key = std::move(key)};
}

// The whole computation, as the store's own functions do it.
store::RunChanges whole(const store::StoreState& state,
                        const std::vector<std::string>& ids,
                        const std::vector<store::Recipient>& records) {
  return store::compute_changes(
      state, store::merge_partial(state.recipients, ids, records));
}

TEST(PartialChanges, SameAsOverTheWholeState) {
  // Item I3 holds a key that item I4 holds too: its last record counts.
  const store::StoreState state{
      .last_run = 7,
      .recipients = {record("I1", "ada", "ada#1"), record("I2", "bo", "bo#1"),
                     record("I3", "cy", "cy#1"), record("I4", "cy", "cy#2"),
                     record("I5", "dee", "dee#1")}};
  const struct {
    std::string_view name;
    std::vector<std::string> ids;
    std::vector<store::Recipient> records;
  } cases[] = {
      {"an edit", {"I1"}, {record("I1", "ada", "ada#2")}},
      {"an edit of nothing watched", {"I2"}, {record("I2", "bo", "bo#1")}},
      {"a new item", {"I9"}, {record("I9", "eve", "eve#1")}},
      {"an item gone", {"I5"}, {}},
      {"a key's earlier record edited", {"I3"}, {record("I3", "cy", "cy#9")}},
      {"a key's last record gone", {"I4"}, {}},
      {"a key moved to another item",
       {"I1", "I9"},
       {record("I9", "ada", "ada#1")}},
      {"a key renamed", {"I2"}, {record("I2", "bob", "bo#1")}},
      {"an item now holding another's key",
       {"I5"},
       {record("I5", "bo", "bo#5")}},
      {"several at once",
       {"I1", "I2", "I4", "I8"},
       {record("I1", "ada", "ada#3"), record("I8", "fay", "fay#1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const store::RunChanges expected = whole(state, c.ids, c.records);
    const store::RunChanges got = partial_changes(state, c.ids, c.records);
    EXPECT_EQ(got.base_run, 7);
    EXPECT_EQ(got.keys, expected.keys);
    EXPECT_EQ(got.fields, expected.fields);
    // An index of no state (or another) is not trusted.
    EXPECT_EQ(
        partial_changes(state, store::StateIndex{}, c.ids, c.records).keys,
        expected.keys);
  }
}

}  // namespace
}  // namespace service::sync::recipient_sync
