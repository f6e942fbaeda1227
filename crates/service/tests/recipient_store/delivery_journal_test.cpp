// The delivery journal on both engines, one table of tests: dedupe by
// delivery id, pending items, settling only what was read, and several
// recorders at once (on PostgreSQL, as several servers on one database).
#include "sync/recipient_store/delivery_journal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "recipient_store/store_support.hpp"
#include "support/pg_cluster.hpp"
#include "sync/recipient_store/store_address.hpp"

namespace service::sync::recipient_store {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds WAIT = 5s;

// Where a test's journal lives: a file in a fresh folder, or a fresh schema
// of the tests' PostgreSQL cluster.
class JournalTest : public ::testing::TestWithParam<StoreEngine> {
 protected:
  // All PostgreSQL tests share one cluster address, so only the fresh schema keeps them apart. On
  // SQLite the file in the test's own folder does that, and schema_ keeps its default.
  void SetUp() override {
    if (GetParam() == StoreEngine::Postgres) {
      address_ = test::shared_pg_cluster().address();
      schema_ = test::fresh_pg_schema();
    } else {
      address_ = dir_.file("j.deliveries");
    }
  }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::string_view schema() const { return schema_; }

  // A member, so that the folder outlives every journal a test opens; tests close a journal and
  // open the same address again.
  TempDir dir_;
  std::string address_;
  std::string schema_{DEFAULT_SCHEMA};
};

INSTANTIATE_TEST_SUITE_P(Engines, JournalTest,
                         ::testing::Values(StoreEngine::Sqlite,
                                           StoreEngine::Postgres),
                         [](const auto& engine) {
                           // GoogleTest adds this text to the test's name, so it must differ for
                           // each engine.
                           return engine.param == StoreEngine::Postgres
                                      ? std::string("Postgres")
                                      : std::string("Sqlite");
                         });

// For opens that must succeed. Tests that expect a refusal, and the threads that count their
// failures, call DeliveryJournal::open themselves.
DeliveryJournal open_journal(const std::string& address,
                             std::string_view schema = DEFAULT_SCHEMA) {
  auto opened = DeliveryJournal::open(address, WAIT, schema);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    // ADD_FAILURE only records the failure and goes on; without the abort the return below would
    // move from a journal that is not there.
    std::abort();
  }
  return std::move(*opened);
}

// received_at is the current time, cut to milliseconds, because settled ids are forgotten by age.
// A test that needs an old delivery overwrites it afterwards.
Delivery delivery(std::string id, std::string item, std::string action) {
  return {
      .delivery_id = std::move(id),
      .item_id = std::move(item),
      .action = std::move(action),
      .updated_at = "2026-12-20T10:00:00Z",
      .received_at = std::chrono::time_point_cast<std::chrono::milliseconds>(
          Clock::now())};
}

// "item:action:through" per pending item, so that a failure shows the list.
std::string render(const std::vector<PendingItem>& items) {
  std::string text;
  for (const PendingItem& item : items) {
    if (!text.empty()) text += ' ';
    text.append(item.item_id).append(":").append(item.last_action);
    text.append(":").append(std::to_string(item.through));
  }
  return text;
}

// An error turns into text, so a comparison fails with its message shown. Nothing pending gives
// the empty string.
std::string pending_of(DeliveryJournal& journal) {
  auto items = journal.pending(100);
  if (!items) return "error: " + items.error().message;
  return render(*items);
}

TEST_P(JournalTest, RecordsEachDeliveryIdOnceAcrossReopening) {
  {
    DeliveryJournal journal = open_journal(address(), schema());
    EXPECT_EQ(journal.record(delivery("d1", "I_a", "created")), Recorded::New);
    EXPECT_EQ(journal.record(delivery("d1", "I_a", "created")),
              Recorded::Duplicate);
  }
  // The first journal was closed at the end of its scope, so what is known here comes from the
  // file or the database and not from memory.
  DeliveryJournal journal = open_journal(address(), schema());
  // A redelivery keeps its id, whatever its body says.
  EXPECT_EQ(journal.record(delivery("d1", "I_b", "deleted")),
            Recorded::Duplicate);
  EXPECT_EQ(journal.record(delivery("d2", "I_b", "deleted")), Recorded::New);
  auto items = journal.pending(100);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // The repeated d1 named I_b, yet the first record of it stands and I_a is still pending.
  EXPECT_EQ((*items)[0].item_id, "I_a");
  EXPECT_EQ((*items)[1].item_id, "I_b");
  EXPECT_EQ((*items)[1].last_action, "deleted");
  EXPECT_EQ(journal.pending_count(), 2);
}

TEST_P(JournalTest, RecordsABatchInOneTransactionAsEachAlone) {
  DeliveryJournal journal = open_journal(address(), schema());
  ASSERT_EQ(journal.record(delivery("d1", "I_a", "created")), Recorded::New);
  const std::vector<Delivery> batch = {
      delivery("d2", "I_b", "created"),
      delivery("d1", "I_a", "created"),  // recorded before
      delivery("d2", "I_b", "created"),  // earlier in this batch
      delivery("d3", "I_a", "edited"),
  };
  auto recorded = journal.record_all(batch);
  ASSERT_TRUE(recorded) << recorded.error();
  // One result for each delivery, in the order of the batch. A duplicate does not fail the batch:
  // d3 after it is still recorded.
  EXPECT_EQ(*recorded,
            (std::vector<Recorded>{Recorded::New, Recorded::Duplicate,
                                   Recorded::Duplicate, Recorded::New}));
  // d1 and d3 are both of I_a and d2 is of I_b, so three recorded deliveries make two pending
  // items.
  EXPECT_EQ(journal.pending_count(), 2);
  // An empty batch is a success with an empty result, not an error.
  auto none = journal.record_all({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(JournalTest, PendingGivesEachItemOnceWithItsNewestAction) {
  DeliveryJournal journal = open_journal(address(), schema());
  const std::vector<Delivery> deliveries = {
      delivery("d1", "I_a", "edited"),   delivery("d2", "I_b", "created"),
      delivery("d3", "I_a", "created"),  delivery("d4", "I_c", "deleted"),
      delivery("d5", "I_b", "archived"),
  };
  for (const Delivery& d : deliveries) {
    ASSERT_EQ(journal.record(d), Recorded::New) << d.delivery_id;
  }
  // The number is that of the item's newest delivery, counted from 1: I_a came in d1 and d3, so it
  // shows 3 and the action of d3. The list is not sorted by this number, as I_b with 5 stands
  // before I_c with 4.
  EXPECT_EQ(pending_of(journal), "I_a:created:3 I_b:archived:5 I_c:deleted:4");
  // The limit counts items and not deliveries: these two items cover four of the five deliveries.
  // The count below is not bound by it and still says 3.
  auto first_two = journal.pending(2);
  ASSERT_TRUE(first_two);
  EXPECT_EQ(render(*first_two), "I_a:created:3 I_b:archived:5");
  EXPECT_EQ(journal.pending_count(), 3);
}

TEST_P(JournalTest, SettleKeepsWhatWasRecordedAfterTheRead) {
  DeliveryJournal journal = open_journal(address(), schema());
  ASSERT_EQ(journal.record(delivery("d1", "I_a", "created")), Recorded::New);
  ASSERT_EQ(journal.record(delivery("d2", "I_b", "edited")), Recorded::New);
  auto read = journal.pending(100);
  ASSERT_TRUE(read);
  // Arrives while the worker reads I_a and I_b from GitHub.
  ASSERT_EQ(journal.record(delivery("d3", "I_a", "edited")), Recorded::New);
  // The read holds I_a through 1 and I_b through 2, and settling goes no further than that for
  // each item. d3 has number 3, so I_a stays pending with it; settling by item id alone would lose
  // that edit.
  ASSERT_TRUE(journal.settle(*read));
  EXPECT_EQ(pending_of(journal), "I_a:edited:3");
  EXPECT_EQ(journal.pending_count(), 1);
  // Settled ids are still known for a redelivery.
  EXPECT_EQ(journal.record(delivery("d2", "I_b", "edited")),
            Recorded::Duplicate);
  // A new read reaches through 3, so settling it leaves nothing pending.
  ASSERT_TRUE(journal.settle(*journal.pending(100)));
  EXPECT_EQ(pending_of(journal), "");
  EXPECT_EQ(journal.pending_count(), 0);
}

TEST_P(JournalTest, ForgetsSettledIdsAfterAWeekButNeverPendingOnes) {
  DeliveryJournal journal = open_journal(address(), schema());
  // Eight days, one more than the week for which a settled id is kept.
  const Time long_ago =
      std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now()) -
      std::chrono::days(8);
  Delivery old_settled = delivery("old-settled", "I_a", "edited");
  old_settled.received_at = long_ago;
  Delivery old_pending = delivery("old-pending", "I_b", "edited");
  old_pending.received_at = long_ago;
  // The order of the next calls matters. old-settled and recent get the numbers 1 and 2 for I_a
  // and are covered by the read; old-pending comes after the read, so the settle does not touch it
  // although it is just as old.
  ASSERT_EQ(journal.record(old_settled), Recorded::New);
  ASSERT_EQ(journal.record(delivery("recent", "I_a", "edited")), Recorded::New);
  auto read = journal.pending(100);
  ASSERT_TRUE(read);
  ASSERT_EQ(journal.record(old_pending), Recorded::New);
  ASSERT_TRUE(journal.settle(*read));

  // Checked before the calls below, because recording old-settled as new makes I_a pending again.
  EXPECT_EQ(pending_of(journal), "I_b:edited:3");
  EXPECT_EQ(journal.record(old_settled), Recorded::New);  // forgotten
  // Its age alone does not drop it: a pending id that was forgotten would let a redelivery in as
  // new.
  EXPECT_EQ(journal.record(old_pending), Recorded::Duplicate);
  EXPECT_EQ(journal.record(delivery("recent", "I_a", "edited")),
            Recorded::Duplicate);
}

TEST(DeliveryJournal, RefusesWhatIsNoJournalAndLeavesItUntouched) {
  TempDir dir;
  const std::string store_path = dir.file("store.db");
  { Store store = testing::create_store(store_path); }
  const std::string text_path = dir.file("notes.txt");
  // Plain text without the header that a SQLite file begins with, so it is told apart from a
  // database of another kind.
  testing::write_bytes(text_path, std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::string path;
    StoreErrorKind kind;
  };
  const Case cases[] = {
      {"a recipients' store", store_path, StoreErrorKind::ForeignDatabase},
      {"a text file", text_path, StoreErrorKind::NotADatabase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole content is compared before and after, so a refused open may not add a table or
    // change a setting stored in the file. The store was closed above and does not write to it any
    // more.
    const std::string before = testing::read_bytes(c.path);
    auto opened = DeliveryJournal::open(c.path, WAIT);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind) << opened.error();
    EXPECT_NE(opened.error().message.find(c.path), std::string::npos);
    EXPECT_EQ(testing::read_bytes(c.path), before);
  }
  // And the store does not take a journal for itself.
  const std::string journal_path = dir.file("j");
  { DeliveryJournal journal = open_journal(journal_path); }
  // The journal is a valid SQLite database, so the refusal has to come from what it holds and is
  // ForeignDatabase, not NotADatabase.
  auto as_store = Store::open(journal_path);
  ASSERT_FALSE(as_store);
  EXPECT_EQ(as_store.error().kind, StoreErrorKind::ForeignDatabase);
}

TEST_P(JournalTest, ConcurrentRecordersRecordEachIdOnce) {
  { DeliveryJournal created = open_journal(address(), schema()); }
  // Every thread delivers the same 30 ids (GitHub retrying at once), on a
  // connection of its own as the HTTP threads, or several servers, do.
  constexpr int THREADS = 6;
  constexpr int IDS = 30;
  std::atomic<int> fresh{0};
  std::atomic<int> duplicate{0};
  std::atomic<int> failed{0};
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value, since the loop changes it while earlier threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto journal = DeliveryJournal::open(address(), WAIT, schema());
      // Every thread arrives here before it looks at its own open. One that returned first would
      // leave the latch above zero and the others waiting for good.
      start.arrive_and_wait();
      if (!journal) {
        // A failed open counts as all of its 30 records, so the three counters still add up to
        // 180.
        failed += IDS;
        return;
      }
      for (int i = 0; i < IDS; ++i) {
        // Each thread starts elsewhere so that they collide on every id.
        const int id = (i + t * 7) % IDS;
        // Appended: "d" + to_string(...) trips GCC 12's -Wrestrict.
        std::string id_text = std::string("d").append(std::to_string(id));
        // Thirty ids fall on ten items: d3, d13 and d23 are all of I_3.
        std::string item = std::string("I_").append(std::to_string(id % 10));
        auto recorded = journal->record(
            delivery(std::move(id_text), std::move(item), "edited"));
        if (!recorded) {
          ++failed;
        } else if (*recorded == Recorded::New) {
          ++fresh;
        } else {
          ++duplicate;
        }
      }
    });
  }
  // The counters are final only once every thread has ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(fresh.load(), IDS);
  // Each id is new to one thread and a duplicate to the other five, which makes 30 and 150.
  EXPECT_EQ(duplicate.load(), IDS * (THREADS - 1));
  DeliveryJournal journal = open_journal(address(), schema());
  EXPECT_EQ(journal.pending_count(), 10);
}

TEST(DeliveryJournal, RefusesTablesOfAnotherProgramOrVersionInTheSchema) {
  const std::string address = test::shared_pg_cluster().address();
  struct Case {
    const char* name;
    // With nullptr the table gets no comment at all.
    const char* comment;  // on a table journal_deliveries made beforehand
    StoreErrorKind kind;
  };
  // Both tables have the journal's table name, so the comment decides: without one the table is
  // another program's, and with the journal's text and a 2 it is a newer journal.
  const Case cases[] = {
      {"another program's table", nullptr, StoreErrorKind::ForeignDatabase},
      {"a newer journal", "recipient-ingest delivery journal 2",
       StoreErrorKind::NewerSchema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string schema = test::fresh_pg_schema();
    const std::string table = schema + ".journal_deliveries";
    // Success with no rows to show gives an empty text, so anything else here is a failure of the
    // setup.
    ASSERT_EQ(
        test::pg_sql(address, "CREATE SCHEMA " + schema + "; CREATE TABLE " +
                                  table + " (note text); INSERT INTO " + table +
                                  " VALUES ('kept')"),
        "");
    if (c.comment != nullptr) {
      ASSERT_EQ(test::pg_sql(address, "COMMENT ON TABLE " + table + " IS '" +
                                          c.comment + "'"),
                "");
    }
    auto opened = DeliveryJournal::open(address, WAIT, schema);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind) << opened.error();
    EXPECT_NE(opened.error().message.find(schema), std::string::npos);
    // The row is still there, so the refused open has neither replaced nor emptied the table.
    EXPECT_EQ(
        test::pg_sql(address, "SELECT string_agg(note, ',') FROM " + table),
        "kept");
  }
  // A name with a hyphen and a space is refused as an argument, not reported as a schema that
  // cannot be found.
  auto unnamed = DeliveryJournal::open(address, WAIT, "no-such name");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().kind, StoreErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace service::sync::recipient_store
