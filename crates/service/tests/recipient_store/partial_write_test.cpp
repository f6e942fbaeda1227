// A kept session's partial write, which finds what a run names through the
// state's index, against the general write of the whole merged state: the
// same store, row for row, and a kept state equal to what a read gives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "recipient_store/engine_fixture.hpp"
#include "recipient_store/store_support.hpp"
#include "sync/recipient_store.hpp"

namespace service::sync::recipient_store {
namespace {

using namespace std::chrono_literals;
using testing::record;
using testing::TempDir;

class PartialWriteOnEachEngine : public testing::OnEachEngine {};
STORE_ON_EACH_ENGINE(PartialWriteOnEachEngine);

// Every row of the store's tables, one line each, with the runs' times left
// out (they are the clock's), and the count of writes to each; blobs in
// hex.
std::string dump(const std::string& path) {
  const char* queries[] = {
      "SELECT 'recipient', * FROM recipients ORDER BY record_id",
      "SELECT 'order', hex(record_ids) FROM recipient_order",
      "SELECT 'version', * FROM versions ORDER BY version_id",
      "SELECT 'change', * FROM changes ORDER BY change_id",
      "SELECT 'item', * FROM item_times ORDER BY item_id",
      "SELECT 'run', run_id, base_run, source, scope, recipients, items_read, "
      "warnings, new_count, changed_count, removed_count, restored_count "
      "FROM runs ORDER BY run_id",
      "SELECT 'next id', seq FROM sqlite_sequence WHERE name = 'recipients'",
      // Writes so far; a delete would cost a synced commit of its own.
      "SELECT 'writes', name, count(*) FROM audit GROUP BY name ORDER BY name",
  };
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return "(unreadable)";
  }
  for (const char* sql : queries) out += testing::query_rows(db, sql);
  sqlite3_close(db);
  return out;
}

struct Batch {
  std::vector<std::string> ids;
  std::vector<Recipient> records;
};

// The store before every case: a repeated key across items (c in 3 and 4)
// and an order of its own, from a second whole run that moved a record.
const std::vector<Recipient> FIRST = {record("a", "1"), record("b", "2"),
                                      record("c", "3"), record("c", "4", "c4"),
                                      record("d", "5")};
const std::vector<Recipient> SECOND = {record("b", "2"), record("a", "1"),
                                       record("c", "3"), record("c", "4", "c4"),
                                       record("d", "5")};

TEST(PartialWrite, KeptSessionWritesWhatTheGeneralOneWrites) {
  const struct {
    const char* name;
    std::vector<Batch> batches;  // applied one after the other
  } cases[] = {
      {"an edit in place", {{{"1"}, {record("a", "1", "v2")}}}},
      {"an edit of nothing", {{{"5"}, {record("d", "5")}}}},
      {"a new item", {{{"9"}, {record("e", "9")}}}},
      {"a gone item", {{{"2"}, {}}}},
      {"an item named but never held", {{{"77"}, {}}}},
      {"an item whose key changes", {{{"1"}, {record("z", "1")}}}},
      {"a repeated key's earlier record edited",
       {{{"3"}, {record("c", "3", "c3")}}}},
      {"a repeated key's last record gone, the earlier one now last",
       {{{"4"}, {}}}},
      {"a key's last record moved to a later item",
       {{{"2"}, {record("c", "2", "c2")}}}},
      {"a key taken from a gone item by a new one, which moves its id",
       {{{"2", "9"}, {record("b", "9", "b9")}}}},
      {"an item read twice, then once again",
       {{{"2"}, {record("b", "2", "one"), record("b", "2", "two")}},
        {{"2"}, {record("b", "2", "three")}}}},
      {"records that name their items without the ids",
       {{{}, {record("a", "1", "v3"), record("f", "8")}}}},
      {"more items than one statement writes: new, gone and edited",
       [] {
         Batch batch{.ids = {"1", "2", "5"},
                     .records = {record("d", "5", "v2")}};
         for (int i = 0; i < 40; ++i) {
           batch.ids.push_back(std::to_string(100 + i));
           batch.records.push_back(
               record("n" + std::to_string(i), std::to_string(100 + i)));
         }
         return std::vector<Batch>{batch};
       }()},
      {"several at once, then more on the state they left",
       {{{"1", "3", "4", "9"},
         {record("a", "1", "v2"), record("e", "9"), record("a", "3")}},
        {{"9", "5", "6"}, {record("e", "9", "v2"), record("g", "6")}},
        {{"1"}, {}}}},
  };
  // Each case starts from a copy of one store, which is quicker than two
  // whole runs (each a synced commit) twice a case.
  TempDir dir;
  const std::string first_path = dir.file("first.db");
  {
    Store first = testing::create_store(first_path);
    testing::whole_run(first, FIRST);
    testing::whole_run(first, SECOND);
  }
  testing::audit_writes(first_path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string general_path = dir.file("general.db");
    const std::string kept_path = dir.file("kept.db");
    for (const std::string& path : {general_path, kept_path}) {
      std::filesystem::copy_file(
          first_path, path, std::filesystem::copy_options::overwrite_existing);
    }
    Store general = Store::open(general_path).value();
    Store kept = Store::open(kept_path).value();
    StoreState state = kept.read_state().value();
    StateIndex index;
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b + 1));
      const Batch& batch = c.batches[b];
      std::vector<ItemTime> times;
      for (const Recipient& r : batch.records) {
        times.push_back(
            {.item_id = r.source_row_id,
             .updated_at = "2026-12-20T15:0" + std::to_string(b) + ":00Z"});
      }
      {
        const StoreState before = general.read_state().value();
        auto session = general.begin_write(before, 1s);
        ASSERT_TRUE(session.has_value());
        const RunChanges changes = compute_changes(
            before, merge_partial(before.recipients, batch.ids, batch.records));
        ASSERT_TRUE(session
                        ->apply_partial({.source = "webhook"}, batch.ids,
                                        batch.records, changes, times)
                        .has_value());
        ASSERT_TRUE(session->commit().has_value());
      }
      {
        auto session = kept.begin_kept_write(state, index, 1s);
        ASSERT_TRUE(session.has_value());
        ASSERT_FALSE(session->moved());
        const RunChanges changes = compute_changes(
            state, merge_partial(state.recipients, batch.ids, batch.records));
        auto run = session->apply_partial({.source = "webhook"}, batch.ids,
                                          batch.records, changes, times);
        ASSERT_TRUE(run.has_value()) << run.error();
        ASSERT_TRUE(session->commit().has_value());
      }
      EXPECT_EQ(dump(kept_path), dump(general_path));
      const StoreState read = kept.read_state().value();
      EXPECT_EQ(state.last_run, read.last_run);
      EXPECT_EQ(state.recipients, read.recipients);
      EXPECT_EQ(state.record_ids, read.record_ids);
      const StateIndex fresh = index_state(read);
      EXPECT_EQ(index.last_run, fresh.last_run);
      EXPECT_EQ(index.records, fresh.records);
      EXPECT_EQ(index.items, fresh.items);
      EXPECT_EQ(index.keys, fresh.keys);
    }
  }
}

// Another writer commits between the kept state and the session: the
// session works from the state it reads under the lock, and hands that on.
TEST_P(PartialWriteOnEachEngine,
       KeptSessionThatFindsTheStoreMovedHandsOnTheFreshState) {
  Store store = create();
  testing::whole_run(store, FIRST);
  StoreState state = store.read_state().value();
  StateIndex index = index_state(state);
  {
    Store other = open().value();
    testing::whole_run(other, SECOND);
  }
  auto session = store.begin_kept_write(state, index, 1s);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->moved());
  EXPECT_EQ(session->index().last_run, session->base().last_run);
  const std::vector<std::string> ids = {"4", "9"};
  const std::vector<Recipient> records = {record("e", "9")};
  const RunChanges changes = compute_changes(
      session->base(), merge_partial(session->base().recipients, ids, records));
  ASSERT_TRUE(session->apply_partial({}, ids, records, changes).has_value());
  ASSERT_TRUE(session->commit().has_value());
  const StoreState read = store.read_state().value();
  EXPECT_EQ(state.last_run, read.last_run);
  EXPECT_EQ(state.recipients, read.recipients);
  EXPECT_EQ(state.record_ids, read.record_ids);
  EXPECT_EQ(index.keys, index_state(read).keys);

  // A session ended without commit leaves the kept state as it was.
  const StoreState kept = state;
  {
    auto dropped = store.begin_kept_write(state, index, 1s);
    ASSERT_TRUE(dropped.has_value());
    const RunChanges none = compute_changes(
        state, merge_partial(state.recipients, ids, std::vector<Recipient>{}));
    ASSERT_TRUE(dropped->apply_partial({}, ids, {}, none).has_value());
  }
  EXPECT_EQ(state.recipients, kept.recipients);
  EXPECT_EQ(state.record_ids, kept.record_ids);
  EXPECT_EQ(store.read_state()->recipients, kept.recipients);

  // A whole run in a kept session: the state is read back after commit.
  {
    auto whole = store.begin_kept_write(state, index, 1s);
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(
        whole->apply_whole({}, FIRST, compute_changes(whole->base(), FIRST))
            .has_value());
    ASSERT_TRUE(whole->commit().has_value());
  }
  EXPECT_EQ(state.recipients, FIRST);
  EXPECT_EQ(state.record_ids, store.read_state()->record_ids);
  EXPECT_EQ(index.last_run, state.last_run);

  // A run that fails to apply cannot be committed, and leaves the kept
  // state, its index and the store as they were.
  refuse_inserts("runs");
  const StoreState before = state;
  const StateIndex index_before = index;
  {
    auto failing = store.begin_kept_write(state, index, 1s);
    ASSERT_TRUE(failing.has_value());
    const RunChanges some =
        compute_changes(state, merge_partial(state.recipients, ids, records));
    EXPECT_FALSE(failing->apply_partial({}, ids, records, some).has_value());
    EXPECT_FALSE(failing->commit().has_value());
  }
  EXPECT_EQ(state.last_run, before.last_run);
  EXPECT_EQ(state.recipients, before.recipients);
  EXPECT_EQ(state.record_ids, before.record_ids);
  EXPECT_EQ(index.items, index_before.items);
  EXPECT_EQ(index.keys, index_before.keys);
  EXPECT_EQ(store.read_state()->recipients, before.recipients);
}

}  // namespace
}  // namespace service::sync::recipient_store
