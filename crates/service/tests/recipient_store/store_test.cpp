// The store in one process: what it refuses, what it keeps, what a run
// writes, and how write sessions take turns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recipient_store/engine_fixture.hpp"
#include "recipient_store/generations.hpp"
#include "recipient_store/store_support.hpp"
#include "support/sqlite_header.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/delivery_journal.hpp"
#include "sync/recipient_store/postgres.hpp"

namespace service::sync::recipient_store {
namespace {

using namespace std::chrono_literals;
using testing::record;
using testing::TempDir;

// Drives the recipient store on SQLite files and a PostgreSQL server and checks what it refuses,
// keeps and writes. Tests named for this fixture run one body per engine and reach the store
// through the fixture's `create`, `open`, `audit_writes` and `take_audit`; the plain tests look at
// one engine's own file or schema. A run takes the same path throughout: read the state, begin a
// session with it, compute the changes against the session's base, apply once, commit. A session
// dropped before its commit leaves the store at the run before, and several tests rest on that.
class RecipientStoreOnEachEngine : public testing::OnEachEngine {};
STORE_ON_EACH_ENGINE(RecipientStoreOnEachEngine);

// Keeps the order and the repeats of `records`, so comparing its result checks the order of a
// state and not just which keys it holds.
std::vector<std::string> keys_of(std::span<const Recipient> records) {
  std::vector<std::string> keys;
  for (const Recipient& r : records) keys.push_back(r.recipient_key);
  return keys;
}

// Refusal is checked from two sides: the error must have the right kind and text, and the path
// must look as it did before the open. An open that created, truncated or converted the file would
// fail here even with the right error.
TEST(RecipientStore, RefusesWhatIsNoStoreAndLeavesItUntouched) {
  // `make` is a plain function pointer, so the lambdas in the table may not capture; what they
  // need comes in through `path`.
  struct Case {
    const char* name;
    // Makes the file (or not); returns nothing.
    void (*make)(const std::string& path);
    // Empty braces ask for the defaults. The cases named "not asked to create" rely on `create`
    // being off by default.
    OpenOptions options;
    StoreErrorKind kind;
    // A fragment of the message, not the whole of it. The loop also asks that the message name the
    // path.
    const char* says;
  };
  // The cases do not build on each other, since each gets a folder of its own. The second one
  // settles which option wins: a read-only open does not create a file, even when `create` is set
  // as well.
  const Case cases[] = {
      {"missing, not asked to create",
       [](const std::string&) {},
       {},
       StoreErrorKind::NotFound,
       "no such store"},
      {"missing, read only even with create",
       [](const std::string&) {},
       {.create = true, .read_only = true},
       StoreErrorKind::NotFound,
       "no such store"},
      {"a text file",
       [](const std::string& p) {
         // 4096 bytes are more than the 100-byte header SQLite puts at the start of a file, so
         // this is refused for what it holds and not for being too short.
         testing::write_bytes(p, std::string(4096, 'x'));
       },
       {.create = true},
       StoreErrorKind::NotADatabase,
       "not an SQLite"},
      {"another program's database",
       [](const std::string& p) {
         // Well formed, but without an application id: SQLite reads one that was not set as 0.
         // Even `create` must not add the store's tables to a database like this.
         testing::sql_exec(p, "CREATE TABLE t (a); INSERT INTO t VALUES (1)");
       },
       {.create = true},
       StoreErrorKind::ForeignDatabase,
       "another program"},
      {"a newer schema",
       [](const std::string& p) {
         // The file has just one table of the store's, as in the next case, yet the error expected
         // is about the version. The version must therefore be judged before the tables are looked
         // for.
         testing::sql_exec(p,
                           "PRAGMA application_id = 1380143187; "
                           "PRAGMA user_version = 99; CREATE TABLE runs (a)");
       },
       {},
       StoreErrorKind::NewerSchema,
       "schema version 99"},
      {"our id without our tables",
       [](const std::string& p) {
         // Version 1 is one the store knows, so the check goes on to the tables and finds `runs`
         // alone.
         testing::sql_exec(p,
                           "PRAGMA application_id = 1380143187; "
                           "PRAGMA user_version = 1; CREATE TABLE runs (a)");
       },
       {},
       StoreErrorKind::ForeignDatabase,
       "lacks the tables"},
      {"a negative schema version",
       [](const std::string& p) {
         // SQLite keeps `user_version` as a signed number, so -1 can be stored and read back. It
         // must count as a foreign file rather than pass as an old version to be migrated.
         testing::sql_exec(p,
                           "PRAGMA application_id = 1380143187; "
                           "PRAGMA user_version = -1; CREATE TABLE runs (a)");
       },
       {},
       StoreErrorKind::ForeignDatabase,
       "no build"},
      {"an empty file, not asked to create",
       [](const std::string& p) { testing::write_bytes(p, ""); },
       {},
       StoreErrorKind::ForeignDatabase,
       "empty database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so that what one case leaves behind cannot change the result of the
    // next.
    TempDir dir;
    const std::string path = dir.file("store.db");
    c.make(path);
    // Both are taken before the open. `read_bytes` gives an empty string for a missing file as
    // well as for an empty one, so the bytes alone would not show that an open had created an
    // empty file.
    const bool existed = std::filesystem::exists(path);
    const std::string before = testing::read_bytes(path);
    auto opened = Store::open(path, c.options);
    // An ASSERT, because reading `error()` from a result that holds a value is undefined. It ends
    // the whole test, so the cases after a failing one do not run.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, c.kind) << opened.error();
    EXPECT_NE(opened.error().message.find(path), std::string::npos);
    EXPECT_NE(opened.error().message.find(c.says), std::string::npos)
        << opened.error();
    EXPECT_EQ(std::filesystem::exists(path), existed);
    EXPECT_EQ(testing::read_bytes(path), before);
  }
}

TEST(RecipientStore, CreatesInWalModeWithItsSchemaVersion) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  {
    Store store = testing::create_store(path);
    // WAL mode is recorded in the database file, which is why a second connection sees it too. The
    // default of a new SQLite database would read "delete".
    EXPECT_EQ(testing::sql_text(path, "PRAGMA journal_mode"), "wal");
    auto state = store.read_state();
    ASSERT_TRUE(state.has_value());
    // Run ids begin at 1, so 0 stands for a store that has had no run.
    EXPECT_EQ(state->last_run, 0);
    EXPECT_TRUE(state->recipients.empty());
  }
  // Read after the store above has been closed, through a connection of the test's own, so both
  // values are known to be in the file and not just in the store's memory.
  EXPECT_EQ(testing::sql_integer(path, "PRAGMA user_version"), SCHEMA_VERSION);
  EXPECT_EQ(testing::sql_integer(path, "PRAGMA application_id"),
            APPLICATION_ID);
  // Opening again, also with create asked, keeps what is there.
  auto again = Store::open(path, {.create = true});
  ASSERT_TRUE(again.has_value()) << again.error();
  // `again` is still open for writing here. A reader beside it must be let in.
  auto read_only = Store::open(path, {.read_only = true});
  ASSERT_TRUE(read_only.has_value()) << read_only.error();
  auto state = read_only->read_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->last_run, 0);
  // The refusal comes from how the store was opened and not from a lock: no session is open, so
  // there is nothing for the 10 ms to run out on, and the kind is ReadOnly rather than Busy.
  auto refused = read_only->begin_write(*state, 10ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreErrorKind::ReadOnly) << refused.error();
}

// A store holds personal data: whatever the umask, a new store or journal,
// and SQLite's files beside it, are the owner's alone; an old one keeps the
// mode it was given.
TEST(RecipientStore, NewFilesAreTheOwnersAloneAndOldOnesKeepTheirMode) {
  // The cases return different types, a store or a journal. A `shared_ptr<void>` made from a typed
  // one still runs the right destructor, so the loop can hold either without knowing which.
  struct Case {
    const char* name;
    // Makes the file (or not) and opens it, writing once; returns the
    // connection, which keeps its -wal and -shm files there.
    std::function<std::shared_ptr<void>(const std::string& path)> open;
    const char* mode;  // as `stat -c %a` shows it
  };
  using std::filesystem::perms;
  const Case cases[] = {
      {"a new store",
       [](const std::string& p) -> std::shared_ptr<void> {
         auto store = std::make_shared<Store>(testing::create_store(p));
         // The write makes sure there is something in the WAL. The loop below looks for the -wal
         // and -shm files as well as the main one.
         testing::whole_run(*store, std::vector{record("k", "1")});
         return store;
       },
       "600"},
      {"a store made 0640 before",
       [](const std::string& p) -> std::shared_ptr<void> {
         // The store is dropped at once, which closes it. The mode can then be changed before the
         // second open makes new files beside it.
         static_cast<void>(testing::create_store(p));
         // Read and write for the owner give 6, read for the group gives 4, nothing for the rest
         // gives 0. Setting permissions on an existing file is not subject to the umask, so this
         // is exactly 640.
         std::filesystem::permissions(
             p, perms::owner_read | perms::owner_write | perms::group_read);
         // `value()` throws when the open fails, so a failure shows as an exception in the test
         // and not as a null connection.
         auto store = std::make_shared<Store>(Store::open(p).value());
         testing::whole_run(*store, std::vector{record("k", "1")});
         return store;
       },
       "640"},
      {"a new delivery journal",
       [](const std::string& p) -> std::shared_ptr<void> {
         auto journal = std::make_shared<DeliveryJournal>(
             DeliveryJournal::open(p, 5s).value());
         EXPECT_TRUE(journal->record(
             Delivery{.delivery_id = "d", .item_id = "i", .action = "edited"}));
         return journal;
       },
       "600"},
  };
  // Under a umask of 022 a file created with the usual 0666 comes out as 0644. A result of 600
  // must then come from the mode the code itself asks for. The umask belongs to the whole process,
  // so the old one is put back at the end.
  const mode_t umask_before = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("store.db");
    // Held to the end of the iteration: SQLite removes the -wal and -shm files when the last
    // connection closes. Being declared after `dir`, it is also closed before the folder is
    // removed.
    const std::shared_ptr<void> open = c.open(path);
    // A file missing shows as 177777.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      const auto status = std::filesystem::status(path + suffix);
      // Room for the longest text expected, the six digits 177777 and the terminator.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o",
                    static_cast<unsigned>(status.permissions()));
      EXPECT_STREQ(mode, c.mode);
    }
  }
  ::umask(umask_before);
}

TEST_P(RecipientStoreOnEachEngine,
       KeepsRecordsExactlyInTheirOrderWithRepeatedKeys) {
  Recipient odd = record("odd", "7");
  // These are the characters a line-based text format uses for itself: the field and row
  // separators, the escape character, and `\N`, which PostgreSQL's COPY reads as a null. A writer
  // that missed one escape would split the record or lose the value.
  odd.discord_username = "tab\tnewline\ncr\r backslash \\N";
  odd.discord_user_id = "";  // empty is not absent
  // SQLite keeps bytes that are not UTF-8 as they are; PostgreSQL's text
  // refuses them (see RefusesWhatNoEngineCanKeep).
  odd.avatar_hash =
      on_postgres() ? "caf\xc3\xa9 \xf0\x9f\x8e\x89" : "\xff\xfe not UTF-8";
  // An empty string between two others must keep its place, and control characters must come back
  // as they are.
  odd.product_names = {"quote \" backslash \\ tab \t", "", "\x01\x1f"};
  // A list with no entries must stay distinct from a list holding one empty string.
  odd.product_shopify_urls = {};
  Recipient full = testing::make_record(3, 9);
  // The key "dup" appears at index 0 and again at index 3 with another item, and the last record
  // has an empty key. The items are not in rising order, so a store that sorted its records by
  // item or merged them by key would fail the comparison.
  const std::vector<Recipient> records = {record("dup", "1", "first"), odd,
                                          full, record("dup", "2", "second"),
                                          record("", "5")};
  {
    Store store = create();
    testing::whole_run(store, records);
  }
  // A fresh open after the first store was closed, so the records come from the engine and not
  // from anything the writer still held.
  auto store = open();
  ASSERT_TRUE(store.has_value());
  auto state = store->read_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->recipients, records);
  EXPECT_EQ(state->last_run, 1);
  // The version of a repeated key is its last record.
  auto versions = store->versions("dup");
  ASSERT_TRUE(versions.has_value());
  // Two records share the key, but the run gives the key one version. Index 3 is the second "dup",
  // the later of the two.
  ASSERT_EQ(versions->size(), 1U);
  EXPECT_EQ((*versions)[0].record, records[3]);
}

// The count a run records only sizes the next read: a wrong one, even one
// no memory could hold, reads the same records.
TEST(RecipientStore, ReadsAllRecordsWhateverCountTheLastRunRecorded) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const std::vector<Recipient> records = testing::generation(1, 300);
  {
    Store store = testing::create_store(path);
    testing::whole_run(store, records);
  }
  // A count too low, one that is negative, and one far above what could be reserved.
  // 9000000000000000000 is still below the largest signed 64-bit integer, about 9.22e18, so SQLite
  // stores it as an integer and the store reads back that very number.
  for (const char* count : {"0", "1", "-7", "9000000000000000000"}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(testing::sql_exec(
        path, (std::string("UPDATE runs SET recipients = ") + count).c_str()));
    // Opened anew for each count, after the edit, and closed at the end of the iteration before
    // the next edit.
    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value());
    auto state = store->read_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->recipients, records);
  }
}

// Pins down the cost of a run: the number of rows inserted, updated and deleted in each table for
// a known edit. The state is compared as well, so writing too little fails just as writing too
// much does.
TEST_P(RecipientStoreOnEachEngine, RunWritesOnlyWhatDiffers) {
  Store store = create();
  std::vector<Recipient> records = testing::generation(1, 200);
  testing::whole_run(store, records);
  // Started after the first run, so that run's inserts are not in the first count.
  audit_writes();

  // Steps build on each other: `edit` changes the list the step before left, and the indexes below
  // count on that. Moving or dropping a step changes what the later ones expect. `writes` lists
  // the tables and operations in alphabetical order with their row counts.
  struct Step {
    const char* name;
    void (*edit)(std::vector<Recipient>&);
    const char* writes;
  };
  // Even the step with no edit costs one row in `runs`, since a run is recorded when nothing
  // differs. The swap inserts the first `recipient_order` row: up to then the records stood in the
  // order they were written and no order had to be stored.
  const Step steps[] = {
      {"the same recipients", [](std::vector<Recipient>&) {}, "runs INSERT 1"},
      {"two records swap places",
       [](std::vector<Recipient>& r) { std::swap(r[10], r[20]); },
       "recipient_order INSERT 1, runs INSERT 1"},
      {"one watched field",
       [](std::vector<Recipient>& r) { r[5].discord_username = "renamed"; },
       "changes INSERT 1, recipients UPDATE 1, runs INSERT 1, "
       "versions INSERT 1"},
      {"one record more at the end",
       [](std::vector<Recipient>& r) {
         // No `recipient_order` write is expected although an order is stored by now. A record
         // added at the end takes its place without being named there, and the erase in the next
         // step needs no new order either.
         r.push_back(testing::make_record(5000, 0));
       },
       "changes INSERT 1, recipients INSERT 1, runs INSERT 1, "
       "versions INSERT 1"},
      {"one record less",
       [](std::vector<Recipient>& r) { r.erase(r.begin() + 3); },
       "changes INSERT 1, recipients DELETE 1, runs INSERT 1, "
       "versions INSERT 1"},
      {"an item takes the next one's key",
       [](std::vector<Recipient>& r) {
         // From here on r[7] and r[8] share a key. The key r[7] gave up is gone, which makes the
         // one change and the one version. The shared key gets neither, since r[8] is still its
         // last record. The item is written as a new row in the middle of the list, so the stored
         // order has to be updated.
         r[7].recipient_key = r[8].recipient_key;
       },
       "changes INSERT 1, recipient_order UPDATE 1, recipients DELETE 1, "
       "recipients INSERT 1, runs INSERT 1, versions INSERT 1"},
      // A key's version is its last record's: an edit of the one before
      // changes the record alone.
      {"the first record of a repeated key",
       [](std::vector<Recipient>& r) { r[7].discord_username = "first"; },
       "recipients UPDATE 1, runs INSERT 1"},
      {"the last record of a repeated key",
       [](std::vector<Recipient>& r) { r[8].discord_username = "last"; },
       "changes INSERT 1, recipients UPDATE 1, runs INSERT 1, "
       "versions INSERT 1"},
      // Neither record differs, but the other one is now the last.
      {"a repeated key's records swap places",
       [](std::vector<Recipient>& r) { std::swap(r[7], r[8]); },
       "changes INSERT 3, recipient_order UPDATE 1, runs INSERT 1, "
       "versions INSERT 1"},
      {"a repeated key's last record gone, the earlier one now last",
       [](std::vector<Recipient>& r) { r.erase(r.begin() + 8); },
       "changes INSERT 3, recipients DELETE 1, runs INSERT 1, "
       "versions INSERT 1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Edits the test's own copy, which then serves as the whole list for this run and as the
    // starting point of the next step.
    step.edit(records);
    testing::whole_run(store, records);
    // Takes the counts since the last call. Each step expects a single `runs` insert, so what
    // earlier steps wrote must not show up again.
    EXPECT_EQ(take_audit(), step.writes);
    // Shows that the few rows written were enough: the state read back must equal the complete
    // list, order included.
    EXPECT_EQ(store.read_state()->recipients, records);
  }
  if (!on_postgres()) {
    EXPECT_EQ(sql_text("PRAGMA integrity_check"), "ok");
  }
}

TEST_P(RecipientStoreOnEachEngine, KeepsEveryVersionRunAndChange) {
  Store store = create();
  // Key "b" is the one to follow: there in run 1, gone in run 2, back in run 3 under another item.
  // Key "a" stays and changes one field.
  const std::vector<Recipient> first = {record("a", "1"), record("b", "2")};
  const std::vector<Recipient> second = {record("a", "1", "renamed")};
  const std::vector<Recipient> third = {record("a", "1", "renamed"),
                                        record("b", "9")};
  // Runs an hour apart, so that a time falls between them.
  const Time noon = std::chrono::floor<std::chrono::milliseconds>(
      std::chrono::sys_days(std::chrono::year(2026) / 5 / 4) +
      std::chrono::hours(12));
  // Gives a run that starts and ends on the same full hour after noon. The source is a parameter
  // so that run 1 can carry one of its own, which is looked for in the list of runs below.
  const auto at = [&](int hour, std::string source = "export.tsv") {
    return RunInfo{.started_at = noon + std::chrono::hours(hour),
                   .ended_at = noon + std::chrono::hours(hour),
                   .source = std::move(source)};
  };
  testing::whole_run(store, first, at(0, "octo-org/5"));
  testing::whole_run(store, second, at(1));
  const RunRecord last = testing::whole_run(store, third, at(2));
  // "b" was held before, so its return counts as restored and not as new, although item 9 was not
  // seen until now.
  EXPECT_EQ(last.restored_count, 1);
  EXPECT_EQ(last.new_count, 0);

  auto b = store.versions("b");
  ASSERT_TRUE(b.has_value());
  // The three versions meet without a gap: present from run 1 to 2, removed from 2 to 3, present
  // from 3 on. `ended_run` is the run that brought the next version, and the version in force has
  // none. The removed stretch is a version too, with no record.
  ASSERT_EQ(b->size(), 3U);
  EXPECT_EQ((*b)[0], (Version{.began_run = 1,
                              .ended_run = 2,
                              .state = VersionState::Present,
                              .record = first[1]}));
  EXPECT_EQ((*b)[1], (Version{.began_run = 2,
                              .ended_run = 3,
                              .state = VersionState::Removed,
                              .record = std::nullopt}));
  EXPECT_EQ((*b)[2].record, third[1]);
  EXPECT_FALSE((*b)[2].ended_run.has_value());
  // A key the store has not held gives an empty list, not an error.
  EXPECT_TRUE(store.versions("never")->empty());

  // The run named is left out: asking for changes since 1 gives those of runs 2 and 3.
  auto changes = store.changes_since(1);
  ASSERT_TRUE(changes.has_value());
  std::vector<std::string> seen;
  // Flattens each change to a line so that a failure is readable. "-" stands for a field or value
  // that is absent, as in a removal or a restore, which concern the whole record.
  for (const Change& c : *changes) {
    seen.push_back(std::to_string(c.run) + " " + c.key + " " +
                   std::string(change_kind_name(c.kind)) + " " +
                   c.field.value_or("-") + " " + c.old_value.value_or("-") +
                   " " + c.new_value.value_or("-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "2 a changed discord_username u renamed",
                      "2 b removed - - -", "3 b restored - - -"}));

  auto runs = store.runs();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 3U);
  EXPECT_EQ((*runs)[0].source, "octo-org/5");
  EXPECT_EQ((*runs)[0].new_count, 2);
  // The run it was computed from, which for run 2 is run 1.
  EXPECT_EQ((*runs)[1].base_run, 1);
  EXPECT_EQ((*runs)[1].changed_count, 1);
  EXPECT_EQ((*runs)[1].removed_count, 1);
  // By time: the runs that ended at or after the second one's end.
  auto since = store.changes_since(noon + std::chrono::minutes(30));
  // 12:30 lies after run 1, which ended at 12:00, and before run 2, which ended at 13:00. It
  // selects the same changes as asking by run id 1, and a time past the last run's end selects
  // none.
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(*since, std::vector<Change>(changes->begin(), changes->end()));
  EXPECT_TRUE(store.changes_since((*runs)[2].ended_at + std::chrono::hours(1))
                  ->empty());
}

// Versions and changes go in many rows a statement: a run of more of them
// than one statement takes keeps each, in order.
TEST_P(RecipientStoreOnEachEngine, KeepsEveryVersionAndChangeOfALargeRun) {
  Store store = create();
  // Pads to two digits, giving k05 rather than k5, so keys of the same prefix sort by their number
  // as long as it stays below 100.
  const auto numbered = [](char prefix, int i) {
    return std::string(1, prefix) + (i < 10 ? "0" : "") + std::to_string(i);
  };
  std::vector<Recipient> first;
  std::vector<Recipient> second;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // These lines go in before the "k" ones although "k" sorts before "n" and `second` lists the
    // "k" records first. Within a run the new keys are expected ahead of the changed ones.
    expected.push_back(numbered('n', i) + " new - - -");
  }
  // With the 40 new keys this makes 110 versions and as many changes in run 2. At 32 rows a
  // statement, as the SQLite test further down has it, that is three full statements and 14 rows
  // left over, so both ways of writing are used.
  for (int i = 0; i < 70; ++i) {
    first.push_back(record(numbered('k', i), std::to_string(i)));
    second.push_back(record(numbered('k', i), std::to_string(i), "v"));
    expected.push_back(numbered('k', i) + " changed discord_username u v");
  }
  for (int i = 0; i < 40; ++i) {
    // Items start at 100, clear of the 0 to 69 of the "k" records. A shared id would make one item
    // stand for two records.
    second.push_back(record(numbered('n', i), std::to_string(100 + i)));
  }
  testing::whole_run(store, first);
  const RunRecord run = testing::whole_run(store, second);
  EXPECT_EQ(run.new_count, 40);
  EXPECT_EQ(run.changed_count, 70);

  auto changes = store.changes_since(1);
  ASSERT_TRUE(changes.has_value());
  std::vector<std::string> seen;
  for (const Change& c : *changes) {
    seen.push_back(c.key + " " + std::string(change_kind_name(c.kind)) + " " +
                   c.field.value_or("-") + " " + c.old_value.value_or("-") +
                   " " + c.new_value.value_or("-"));
  }
  EXPECT_EQ(seen, expected);
  // The last version of a key must hold that key's own record. A row shifted by one within a
  // statement of many would pair a key with its neighbour's record, and the count alone would not
  // show it.
  for (const Recipient& now : second) {
    auto versions = store.versions(now.recipient_key);
    ASSERT_TRUE(versions.has_value());
    ASSERT_FALSE(versions->empty());
    EXPECT_EQ(versions->back().record, now) << now.recipient_key;
    EXPECT_EQ(versions->back().began_run, 2) << now.recipient_key;
    // A "k" key has its version from run 1 and one from run 2; an "n" key has the one from run 2.
    EXPECT_EQ(versions->size(), now.recipient_key[0] == 'k' ? 2U : 1U);
  }

  // The same items edited in place (the one-pass write), then 40 keys gone.
  std::vector<Recipient> third = second;
  // The first 40 entries of `third` are k00 to k39. They go from "v" to "w", while k40 to k69 and
  // the "n" keys stay as they are.
  for (int i = 0; i < 40; ++i) {
    third[static_cast<std::size_t>(i)].discord_username = "w";
  }
  EXPECT_EQ(testing::whole_run(store, third).changed_count, 40);
  // Leaves out those same 40 records, so k00 to k39 are the keys with a history in all four runs.
  const std::vector<Recipient> fourth(third.begin() + 40, third.end());
  EXPECT_EQ(testing::whole_run(store, fourth).removed_count, 40);
  for (int i = 0; i < 70; ++i) {
    const std::string key = numbered('k', i);
    auto versions = store.versions(key);
    ASSERT_TRUE(versions.has_value());
    // k40 to k69 did not change after run 2 and stay at two versions. The others have four: the
    // first record, "v", "w" and the removal.
    if (i >= 40) {
      EXPECT_EQ(versions->size(), 2U) << key;
      continue;
    }
    ASSERT_EQ(versions->size(), 4U) << key;
    EXPECT_EQ((*versions)[2].record, third[static_cast<std::size_t>(i)]);
    // `ended_run` is left unset, so the comparison also asks that the removal still be in force.
    EXPECT_EQ((*versions)[3], (Version{.began_run = 4,
                                       .state = VersionState::Removed,
                                       .record = std::nullopt}))
        << key;
  }
  // Run 4 alone comes after run 3, so the 40 removals are counted without the 40 edits before
  // them.
  const auto last_changes = store.changes_since(3);
  ASSERT_TRUE(last_changes.has_value());
  EXPECT_EQ(std::count_if(
                last_changes->begin(), last_changes->end(),
                [](const Change& c) { return c.kind == ChangeKind::Removed; }),
            40);
}

TEST_P(RecipientStoreOnEachEngine, PartialRunReplacesItemsInPlace) {
  Store store = create();
  testing::whole_run(
      store, std::vector<Recipient>{record("x", "1"), record("y", "2"),
                                    record("z", "3"), record("w", "4")});
  // An order of its own, so that a partial run is seen to keep it.
  testing::whole_run(
      store, std::vector<Recipient>{record("y", "2"), record("x", "1"),
                                    record("z", "3"), record("w", "4")});
  // Started after both whole runs, so that the counts at the end belong to the partial run alone.
  audit_writes();

  auto state = store.read_state();
  ASSERT_TRUE(state.has_value());
  // Item 3 is named here but missing from `read`, which is how a partial run reports that an item
  // is gone. Items 2 and 4 are not named, so nothing is said about them.
  const std::vector<std::string> ids = {"1", "3", "5"};
  const std::vector<Recipient> read = {record("x", "1", "renamed"),
                                       record("v", "5")};
  const std::vector<Recipient> merged =
      merge_partial(state->recipients, ids, read);
  // Traced from y, x, z, w: "x" is replaced where it stands, "z" is dropped, and "v" goes to the
  // end because its item 5 was not held before.
  EXPECT_EQ(keys_of(merged), (std::vector<std::string>{"y", "x", "w", "v"}));
  auto session = store.begin_write(*state, 1s);
  ASSERT_TRUE(session.has_value());
  // The changes come from the merged list and not from `read`. Computed from `read` alone, the
  // untouched "y" and "w" would look removed.
  auto run = session->apply_partial({.source = "webhook"}, ids, read,
                                    compute_changes(*state, merged));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->scope, RunScope::Partial);
  // Counts the items asked for, including item 3, for which no record came.
  EXPECT_EQ(run->items_read, 3);
  EXPECT_EQ(
      (std::tuple(run->new_count, run->changed_count, run->removed_count)),
      std::tuple(1, 1, 1));
  ASSERT_TRUE(session->commit().has_value());
  EXPECT_EQ(store.read_state()->recipients, merged);
  // Neither the order nor the untouched records were written.
  EXPECT_EQ(take_audit(),
            "changes INSERT 3, recipients DELETE 1, recipients INSERT 1, "
            "recipients UPDATE 1, runs INSERT 1, versions INSERT 3");
}

// Each step applies a run with item times, then reads them back under the
// next session's lock and counts what was written to them.
TEST_P(RecipientStoreOnEachEngine, KeepsEachItemsUpdateTime) {
  Store store = create();
  // The call succeeds and holds an empty optional. Having had no whole run is an answer, not an
  // error.
  EXPECT_EQ(store.last_whole_run().value(), std::nullopt);
  audit_writes();
  const std::vector<std::string> asked = {"1", "2", "3", "4"};
  const char* t1 = "2026-12-20T15:04:05Z";
  const char* t2 = "2026-12-20T16:00:00Z";
  const std::vector<Recipient> all = {record("a", "1"), record("b", "2"),
                                      record("c", "3")};

  // The steps build on each other: `held` is what all the runs so far have left, in the order of
  // `asked`. The records only matter for the runs to be valid; what is followed here is `times`.
  struct Step {
    const char* name;
    RunScope scope;
    std::vector<std::string> ids;  // partial: the items named
    std::vector<Recipient> records;
    std::vector<ItemTime> times;
    const char* held;    // the times of `asked` after, "-" for none
    const char* writes;  // to item_times
  };
  // The last step shows most of the rules. Item 2 is given t1 and then t2; the later one counts,
  // and t2 is what it holds already, so nothing is written for it. Item 1 is unchanged. Items 3
  // and 4 are not among the times given, and their two rows are deleted. An empty list, as in the
  // third step, leaves every time alone.
  const Step steps[] = {
      {"a whole run records every time given",
       RunScope::Whole,
       {},
       all,
       {{"1", t1}, {"2", t1}, {"3", t1}},
       "t1 t1 t1 -",
       "item_times INSERT 3"},
      {"the same times again write nothing",
       RunScope::Whole,
       {},
       all,
       {{"3", t1}, {"1", t1}, {"2", t1}},
       "t1 t1 t1 -",
       ""},
      {"a whole run without times keeps them",
       RunScope::Whole,
       {},
       all,
       {},
       "t1 t1 t1 -",
       ""},
      {"a partial run writes its times only; a gone item keeps its own",
       RunScope::Partial,
       {"2", "3"},
       {record("b", "2", "renamed")},
       {{"2", t2}},
       "t1 t2 t1 -",
       "item_times UPDATE 1"},
      {"a partial run may name a time for an item not held",
       RunScope::Partial,
       {"4"},
       {},
       {{"4", t2}},
       "t1 t2 t1 t2",
       "item_times INSERT 1"},
      {"a whole run drops the times of items it did not read; the last of a "
       "repeated id counts",
       RunScope::Whole,
       {},
       {record("a", "1"), record("b", "2")},
       {{"2", t1}, {"1", t1}, {"2", t2}},
       "t1 t2 - -",
       "item_times DELETE 2"},
  };
  // Moves on with whole runs only, so that the check at the end of each step fails if a partial
  // run is reported as the last whole one.
  std::int64_t last_whole = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto state = store.read_state();
    ASSERT_TRUE(state.has_value());
    auto session = store.begin_write(*state, 1s);
    ASSERT_TRUE(session.has_value());
    std::expected<RunRecord, StoreError> run;
    if (step.scope == RunScope::Whole) {
      run = session->apply_whole(
          {}, step.records, compute_changes(*state, step.records), step.times);
    } else {
      // As for any partial run, the changes have to be computed from the merged list.
      const std::vector<Recipient> merged =
          merge_partial(state->recipients, step.ids, step.records);
      run = session->apply_partial({}, step.ids, step.records,
                                   compute_changes(*state, merged), step.times);
    }
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(session->commit().has_value());
    if (step.scope == RunScope::Whole) last_whole = run->id;

    std::string seen;
    {
      // Item times are read through an open session. This one is dropped at the end of the block
      // without a commit, which frees the lock for the next step's `begin_write`.
      auto next = store.begin_write(*store.read_state(), 1s);
      ASSERT_TRUE(next.has_value());
      auto held = next->item_times(asked);
      ASSERT_TRUE(held.has_value()) << held.error();
      for (const auto& time : *held) {
        if (!seen.empty()) seen += ' ';
        // Shows a time by its short name so that it can be compared with `held`; one that is
        // neither t1 nor t2 is shown in full and makes the comparison fail readably.
        seen += !time ? "-" : *time == t1 ? "t1" : *time == t2 ? "t2" : *time;
      }
    }
    EXPECT_EQ(seen, step.held);
    const std::string writes = take_audit();
    // An empty `writes` is found in any text, so for those steps this check says nothing. The next
    // one makes up for it by asking that `item_times` not be mentioned at all.
    EXPECT_NE(writes.find(step.writes), std::string::npos) << writes;
    EXPECT_EQ(writes.find("item_times") != std::string::npos,
              *step.writes != '\0')
        << writes;
    auto whole = store.last_whole_run();
    ASSERT_TRUE(whole.has_value() && whole->has_value());
    EXPECT_EQ((*whole)->id, last_whole);
    EXPECT_EQ((*whole)->scope, RunScope::Whole);
  }
  auto state = store.read_state();
  auto session = store.begin_write(*state, 1s);
  ASSERT_TRUE(session.has_value());
  // A session with nothing applied may still be committed. It is over after that, and asking it
  // for item times is an InvalidArgument.
  ASSERT_TRUE(session->commit().has_value());
  EXPECT_EQ(session->item_times(asked).error().kind,
            StoreErrorKind::InvalidArgument);
}

// A named fact is kept across opens and replaced whole; a read-only store
// reads it and refuses to write one.
TEST_P(RecipientStoreOnEachEngine, KeepsNamedFactsAcrossOpens) {
  {
    Store store = create();
    auto none = store.meta("project");
    // A fact that was not set is a success with an empty optional, so a caller can tell it from a
    // failed read.
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());
    // The second call under the same name must replace the value rather than add to it or fail.
    // Both come back through a later open below.
    ASSERT_TRUE(store.set_meta("project", "PVT_one", std::chrono::seconds(1))
                    .has_value());
    ASSERT_TRUE(store.set_meta("project", "PVT_two", std::chrono::seconds(1))
                    .has_value());
  }
  auto read_only = open({.read_only = true});
  ASSERT_TRUE(read_only.has_value()) << read_only.error();
  auto kept = read_only->meta("project");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->value_or("-"), "PVT_two");
  auto refused = read_only->set_meta("project", "PVT_three",
                                     std::chrono::milliseconds(10));
  // The write is refused because of how the store was opened; the short bound plays no part, as no
  // one else holds the lock.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreErrorKind::ReadOnly) << refused.error();
}

// Stores written by earlier builds (version 1: before item times; 2: before
// packed records): opened for writing, each is taken to this version in
// place and keeps all it held, the count of its record ids included.
TEST(RecipientStore, MigratesOlderStoresForward) {
  struct Case {
    const char* name;
    const char* fixture;
    const char* item_time;  // held for PVTI_item1; "-" for none
  };
  const Case cases[] = {
      {"version 1", STORE_V1_FIXTURE, "-"},
      {"version 2", STORE_V2_FIXTURE, "2026-12-20T15:04:05Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("store.db");
    // Works on a copy, since opening the store for writing changes the file in place and the
    // fixture must serve the next run of the test.
    std::filesystem::copy_file(c.fixture, path);
    const std::string before = testing::read_bytes(path);
    // SQLite keeps the highest id it has given for an AUTOINCREMENT table in `sqlite_sequence`. It
    // is read before the migration, to be compared after it.
    const std::int64_t last_id = testing::sql_integer(
        path, "SELECT seq FROM sqlite_sequence WHERE name = 'recipients'");
    // Reading an older store would need a migration first, which a read-only open may not do. It
    // is refused with ReadOnly and the file keeps its bytes.
    auto read_only = Store::open(path, {.read_only = true});
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error().kind, StoreErrorKind::ReadOnly);
    // Compared inside EXPECT_TRUE, so that a failure does not print two whole databases.
    EXPECT_TRUE(testing::read_bytes(path) == before);

    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(testing::sql_integer(path, "PRAGMA user_version"),
              SCHEMA_VERSION);
    // Record ids go on from where they were, so that none is given twice.
    EXPECT_EQ(
        testing::sql_integer(path,
                             "SELECT seq FROM sqlite_sequence WHERE name = "
                             "'recipients'"),
        last_id);
    auto state = store->read_state();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->last_run, 4);
    EXPECT_EQ(state->recipients, testing::generation(4, 40));
    EXPECT_EQ(store->runs()->size(), 4U);
    // Present in run 2, gone in run 3, back in run 4.
    EXPECT_EQ(store->versions("login7")->size(), 3U);

    const std::vector<Recipient> next = testing::generation(5, 40);
    // The migrated store must also take new runs. This one is a whole run with one item time, so
    // it goes through the tables of both later versions.
    auto session = store->begin_write(*state, 1s);
    ASSERT_TRUE(session.has_value());
    const std::vector<std::string> item = {"PVTI_item1"};
    // Read before the run below, which would drop it. The version 1 store held no times and shows
    // "-"; the version 2 store must still have the one it came with.
    EXPECT_EQ(session->item_times(item)->at(0).value_or("-"), c.item_time);
    const std::vector<ItemTime> times = {
        {"PVTI_item0", "2026-12-20T16:00:00Z"}};
    ASSERT_TRUE(
        session->apply_whole({}, next, compute_changes(*state, next), times)
            .has_value());
    ASSERT_TRUE(session->commit().has_value());
    EXPECT_EQ(store->read_state()->recipients, next);
    // `group_concat` joins the rows with commas, so a second row would show. The run gave a time
    // for PVTI_item0 alone, and PVTI_item1's time, where there was one, has gone with it.
    EXPECT_EQ(testing::sql_text(path,
                                "SELECT group_concat(updated_at) FROM "
                                "item_times"),
              "2026-12-20T16:00:00Z");
    EXPECT_EQ(testing::sql_text(path, "PRAGMA integrity_check"), "ok");
  }

  // A damaged older store is refused as damaged, and left as it was.
  TempDir dir;
  const std::string path = dir.file("store.db");
  std::filesystem::copy_file(STORE_V2_FIXTURE, path);
  // The list is cut in the middle of a string. SQLite sees nothing wrong with the text, so the
  // fault comes to light when the migration reads the value. It sits in the record with the
  // highest id: a migration going up by id has rewritten the others by then and has to undo them.
  ASSERT_TRUE(testing::sql_exec(
      path,
      "UPDATE recipients SET product_names = '[\"cut' "
      "WHERE record_id = (SELECT max(record_id) FROM recipients)"));
  const std::string before = testing::read_bytes(path);
  auto damaged = Store::open(path);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind, StoreErrorKind::Corrupt) << damaged.error();
  EXPECT_TRUE(testing::read_bytes(path) == before);
}

TEST_P(RecipientStoreOnEachEngine, SecondWriterWaitsItsBoundThenFailsBusy) {
  Store first = create();
  testing::whole_run(first, std::vector<Recipient>{record("a", "1")});
  auto second = open();
  ASSERT_TRUE(second.has_value());

  auto state = first.read_state();
  auto holding = first.begin_write(*state, 1s);
  // Holds the write lock to the end of the test; `holding` is not committed.
  ASSERT_TRUE(holding.has_value());
  const std::vector<Recipient> next = {record("b", "2")};
  ASSERT_TRUE(holding->apply_whole({}, next, compute_changes(*state, next))
                  .has_value());
  auto other_state = second->read_state();  // readers go on meanwhile
  ASSERT_TRUE(other_state.has_value());
  // The second store still sees run 1. The run applied above is not committed, and it neither
  // shows through nor makes the reader wait.
  EXPECT_EQ(keys_of(other_state->recipients), std::vector<std::string>{"a"});
  // Waits up to 50 ms for a lock that will not come free, then gives up with Busy. The state
  // passed in is current, so the lock is the sole reason for the refusal.
  auto waited = second->begin_write(*other_state, 50ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, StoreErrorKind::Busy);
  EXPECT_NE(waited.error().message.find(first.path() +
                                        ": the store is being written"),
            std::string::npos)
      << waited.error();
}

TEST_P(RecipientStoreOnEachEngine,
       RunThatReadBeforeAnotherCommitComputesAgain) {
  Store mine = create();
  testing::whole_run(mine, std::vector<Recipient>{record("a", "1")});
  auto theirs = open();
  ASSERT_TRUE(theirs.has_value());

  auto state = mine.read_state();
  ASSERT_TRUE(state.has_value());
  // Another store commits run 2 after `state` was read. From here on `state` describes run 1,
  // which is no longer the latest.
  testing::whole_run(
      *theirs, std::vector<Recipient>{record("a", "1"), record("b", "2")});
  const std::vector<Recipient> current = {record("a", "1"), record("c", "3")};
  // Computed against run 1, which does not know "b". Applied as it is, it would leave the removal
  // of "b" unrecorded.
  const RunChanges stale = compute_changes(*state, current);
  auto session = mine.begin_write(*state, 1s);
  ASSERT_TRUE(session.has_value());
  // Taking the lock is not enough to go on: the session compares the run of `state` with the
  // store's last one, 1 against 2, and gives the newer state as its base.
  ASSERT_TRUE(session->moved());
  EXPECT_EQ(session->base().last_run, 2);
  // A refused apply does not use up the session. The next one, with changes computed from the
  // session's base, goes through under the same lock.
  auto refused = session->apply_whole({}, current, stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Stale);
  auto run = session->apply_whole({}, current,
                                  compute_changes(session->base(), current));
  ASSERT_TRUE(run.has_value()) << run.error();
  // Based on run 2, which held "a" and "b": "c" is new and "b" is removed.
  EXPECT_EQ((std::tuple(run->base_run, run->new_count, run->removed_count)),
            std::tuple(2, 1, 1));
  ASSERT_TRUE(session->commit().has_value());
  EXPECT_EQ(keys_of(theirs->read_state()->recipients),
            (std::vector<std::string>{"a", "c"}));
}

TEST_P(RecipientStoreOnEachEngine, SessionEndedWithoutCommitLeavesTheStore) {
  Store store = create();
  const std::vector<Recipient> first = {record("a", "1")};
  testing::whole_run(store, first);
  {
    auto state = store.read_state();
    auto session = store.begin_write(*state, 1s);
    ASSERT_TRUE(session.has_value());
    const std::vector<Recipient> next = {record("b", "2")};
    // The apply succeeds inside the session's transaction. The block then ends without a commit,
    // and the checks after it must find nothing of it: not the record, not the run id, not a row
    // in the list of runs.
    ASSERT_TRUE(session->apply_whole({}, next, compute_changes(*state, next))
                    .has_value());
    // A second apply in one session is refused.
    EXPECT_EQ(session->apply_whole({}, next, compute_changes(*state, next))
                  .error()
                  .kind,
              StoreErrorKind::InvalidArgument);
  }
  auto state = store.read_state();
  EXPECT_EQ(state->recipients, first);
  EXPECT_EQ(state->last_run, 1);
  EXPECT_EQ(store.runs()->size(), 1U);
}

// A row SQLite refuses fails the run whether it went in a statement of many
// rows or of one, and the store keeps the run before.
TEST(RecipientStore, ARefusedVersionOrChangeFailsTheRun) {
  // Each `trigger` is the middle part of a CREATE TRIGGER statement, completed in the loop. The
  // condition on `began_run` or on the key picks out a single row, so the others around it are
  // accepted.
  const struct {
    const char* name;
    const char* trigger;  // refuses one row of the second run
    // ROLLBACK ends the run's transaction at the row, as a batch insert's
    // OR ROLLBACK does when a row breaks a constraint.
    const char* raise = "ABORT";
  } cases[] = {
      // 40 new keys: k00 to k31 go in one statement, k32 to k39 one by one.
      {"a version among many",
       "BEFORE INSERT ON versions WHEN "
       "NEW.recipient_key = 'k05' AND NEW.began_run = 2"},
      {"a version on its own",
       "BEFORE INSERT ON versions WHEN "
       "NEW.recipient_key = 'k35' AND NEW.began_run = 2"},
      {"a change among many",
       "BEFORE INSERT ON changes WHEN NEW.recipient_key = 'k05'"},
      {"a change on its own",
       "BEFORE INSERT ON changes WHEN NEW.recipient_key = 'k35'"},
      {"a version among many, ending the transaction",
       "BEFORE INSERT ON versions WHEN "
       "NEW.recipient_key = 'k05' AND NEW.began_run = 2",
       "ROLLBACK"},
      {"a change among many, ending the transaction",
       "BEFORE INSERT ON changes WHEN NEW.recipient_key = 'k05'", "ROLLBACK"},
  };
  // "a" is the same as in the first run and needs no row, so the second run writes exactly 40
  // versions and 40 changes, k00 to k39 in order. k05 falls among the first 32 and k35 among the
  // eight left over.
  std::vector<Recipient> second = {record("a", "1")};
  for (int i = 0; i < 40; ++i) {
    second.push_back(record((i < 10 ? "k0" : "k") + std::to_string(i),
                            std::to_string(10 + i)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("store.db");
    Store store = testing::create_store(path);
    const std::vector<Recipient> first = {record("a", "1")};
    testing::whole_run(store, first);
    // Added after the first run, through another connection. The first run must go through so that
    // there is something for the store to fall back to.
    ASSERT_TRUE(testing::sql_exec(
        path, (std::string("CREATE TRIGGER refuse ") + c.trigger +
               " BEGIN SELECT RAISE(" + c.raise + ", 'refused'); END")
                  .c_str()));
    {
      auto state = store.read_state();
      auto session = store.begin_write(*state, 1s);
      ASSERT_TRUE(session.has_value());
      EXPECT_FALSE(
          session->apply_whole({}, second, compute_changes(*state, second))
              .has_value());
      // A commit after a failed apply must fail too; the rows written before the refused one would
      // otherwise be kept as part of a run. In the ROLLBACK cases the transaction has already
      // ended by now, and the commit must not report success for that either.
      EXPECT_FALSE(session->commit().has_value());
    }
    auto state = store.read_state();
    EXPECT_EQ(state->recipients, first);
    EXPECT_EQ(state->last_run, 1);
    // One version and one change, both from run 1. Rows of the failed run that were accepted
    // before the refused one must be gone.
    EXPECT_EQ(testing::sql_integer(path, "SELECT count(*) FROM versions"), 1);
    EXPECT_EQ(testing::sql_integer(path, "SELECT count(*) FROM changes"), 1);
  }
}

// Stores of their own on several threads, each run adding a key of its own:
// every run lands once, in one serial order, and none is lost.
TEST_P(RecipientStoreOnEachEngine, ThreadsWithStoresOfTheirOwnTakeTurns) {
  { Store store = create(); }
  constexpr int THREADS = 4;
  constexpr int RUNS = 5;
  // Lets the threads begin together, so that their sessions do compete for the lock.
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // rest is shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      auto store = open();
      // Arrived first: a thread that returns early must not hold the rest.
      start.arrive_and_wait();
      // Inside the lambda an ASSERT ends this thread's work and not the test. The count of runs at
      // the end then shows the missing ones.
      ASSERT_TRUE(store.has_value());
      for (int r = 0; r < RUNS; ++r) {
        auto state = store->read_state();
        ASSERT_TRUE(state.has_value());
        std::vector<Recipient> current = state->recipients;
        // The key and the item are unique to a thread and a run: thread 2 in run 3 adds "2-3" as
        // item 203.
        current.push_back(record(std::to_string(t) + "-" + std::to_string(r),
                                 std::to_string(t * 100 + r)));
        // The bound is long because up to three other threads may commit first. What is tested is
        // that they take turns, not how fast they are.
        auto session = store->begin_write(*state, 10s);
        ASSERT_TRUE(session.has_value()) << session.error();
        // Another thread committed between the read and the lock. The list has to be built again
        // from the session's base: the old one lacks that thread's key, and a whole run with it
        // would remove the key.
        if (session->moved()) {
          current = session->base().recipients;
          current.push_back(record(std::to_string(t) + "-" + std::to_string(r),
                                   std::to_string(t * 100 + r)));
        }
        ASSERT_TRUE(session
                        ->apply_whole({}, current,
                                      compute_changes(session->base(), current))
                        .has_value());
        ASSERT_TRUE(session->commit().has_value());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  auto store = open();
  ASSERT_TRUE(store.has_value());
  auto runs = store->runs();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), static_cast<std::size_t>(THREADS * RUNS));
  for (std::size_t i = 0; i < runs->size(); ++i) {
    // Run 1 has base 0, run 2 has base 1, and so on. An unbroken chain means each run was computed
    // from the one just before it, and a `new_count` of 1 that it added its own key and nothing
    // else.
    EXPECT_EQ((*runs)[i].base_run, static_cast<std::int64_t>(i));
    EXPECT_EQ((*runs)[i].new_count, 1);
  }
  // 4 threads times 5 runs leave 20 records. One fewer would mean a run had written over another's
  // key.
  EXPECT_EQ(store->read_state()->recipients.size(),
            static_cast<std::size_t>(THREADS * RUNS));
}

// Damage SQLite finds and damage only the store can see (a hand edit that
// broke a value), each refused by name with the file left as it is.
TEST(RecipientStore, DamagedFileIsRefusedByName) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& path);
  };
  const Case cases[] = {
      {"garbage over every page after the schema's",
       [](const std::string& path) {
         std::string bytes = testing::read_bytes(path);
         // The first 8192 bytes stay, so the file still looks like a database and the damage is
         // met further in. The cast keeps the low byte of the product, which gives a pattern that
         // varies from byte to byte.
         for (std::size_t at = 8192; at < bytes.size(); ++at) {
           bytes[at] = static_cast<char>(at * 7);
         }
         testing::write_bytes(path, bytes);
       }},
      {"a record whose fields are cut short",
       [](const std::string& path) {
         // A valid statement, so SQLite finds the file in order. The damage shows when the store
         // unpacks the value.
         ASSERT_TRUE(testing::sql_exec(
             path,
             "UPDATE recipients SET fields = x'0561' WHERE record_id = 5"));
       }},
      {"an order whose last id is cut",
       [](const std::string& path) {
         // An insert and not an update: the store has had a single run, and no order is stored
         // while the records stand as they were written.
         ASSERT_TRUE(testing::sql_exec(
             path, "INSERT INTO recipient_order VALUES (1, x'0204ff')"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("store.db");
    {
      // Closed at the end of the block before the damage is done. The last connection to close
      // moves the WAL into the main file, so the bytes edited are the ones the store will read.
      Store store = testing::create_store(path);
      testing::whole_run(store, testing::generation(1, 2000));
    }
    c.damage(path);
    const std::string bytes = testing::read_bytes(path);
    auto store = Store::open(path);
    std::optional<StoreError> failed;
    // Damage may be found by the open or by the first read, depending on where it lies. Either
    // will do, as long as one of them reports it.
    if (!store) {
      failed = store.error();
    } else if (auto state = store->read_state(); !state) {
      failed = state.error();
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, StoreErrorKind::Corrupt) << *failed;
    // Searching backwards from position 0 can match at the start alone, so this asks that the
    // message begin with the path.
    EXPECT_EQ(failed->message.rfind(path + ": ", 0), 0U);
    store = std::unexpected(StoreError{});  // closed, so nothing is pending
    EXPECT_EQ(testing::read_bytes(path), bytes);
  }
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted to be comparable with a
  // fixed list.
  std::ranges::sort(names);
  return names;
}

// A check of the pages refuses a damaged store, which a plain open takes,
// before anything is written; a backup of it is refused and leaves nothing.
TEST(RecipientStore, ChecksItsPagesOnRequest) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  {
    Store store = testing::create_store(path);
    testing::whole_run(store, testing::generation(1, 2000));
    // The check must first pass on a sound store, or the refusals below would prove nothing.
    EXPECT_TRUE(store.check_integrity().has_value());
  }
  std::string bytes = testing::read_bytes(path);
  const std::size_t PAGE = test::sqlite_page_size(bytes);
  ASSERT_GT(PAGE, 0U);
  // With more than two pages, the last one is not the page holding the file's header and schema.
  // The file can still be opened after it is wiped.
  ASSERT_GT(bytes.size(), 2 * PAGE);
  // Overwrites the last page with zeros and keeps the length, so neither the file's size nor its
  // header gives the damage away.
  bytes.replace(bytes.size() - PAGE, PAGE, std::string(PAGE, '\0'));
  testing::write_bytes(path, bytes);
  // Both ways of opening must refuse. After the one for writing too, the bytes are the same, so
  // the check comes before anything that would change the file.
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "for writing");
    auto checked =
        Store::open(path, {.read_only = read_only, .check_integrity = true});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, StoreErrorKind::Corrupt);
    EXPECT_EQ(checked.error().message.rfind(path + ": the store is damaged", 0),
              0U)
        << checked.error();
    // The message must stay on one line, however much the check finds.
    EXPECT_EQ(checked.error().message.find('\n'), std::string::npos);
    EXPECT_EQ(testing::read_bytes(path), bytes);
  }
  // Without the check the open succeeds, since it does not visit every page. The damage then has
  // to be found by the explicit check and by the backup.
  auto plain = Store::open(path, {.read_only = true});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  auto whole = plain->check_integrity();
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind, StoreErrorKind::Corrupt);
  auto copied = plain->backup_to(dir.file("backup.db"));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind, StoreErrorKind::Corrupt);
  // Replaces the store with an error, which closes its connection before the folder is listed.
  plain = std::unexpected(StoreError{});
  // A read-only connection leaves the WAL's files; nothing else is there.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"store.db", "store.db-shm",
                                                     "store.db-wal"}));
}

// A backup is a new file of mode 0600 holding the store's state; it never
// replaces a file nor goes where the store's own files go.
TEST(RecipientStore, BacksUpIntoANewFileOnly) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  Store store = testing::create_store(path);
  testing::whole_run(store, testing::generation(1, 500));
  testing::write_bytes(dir.file("there.db"), "someone's");
  // The store's own path, two names SQLite uses beside it, and a file already there. The -journal
  // name is refused although no such file need exist: SQLite would take a file of that name for
  // its own.
  for (const std::string& target :
       {path, path + "-wal", path + "-journal", dir.file("there.db")}) {
    SCOPED_TRACE(target);
    auto copied = store.backup_to(target);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().kind, StoreErrorKind::InvalidArgument);
  }
  EXPECT_EQ(testing::read_bytes(dir.file("there.db")), "someone's");
  ASSERT_TRUE(store.backup_to(dir.file("backup.db")).has_value());
  // The keyword is needed because `stat` is also the name of the function called on the next line.
  struct stat file {};
  ASSERT_EQ(::stat(dir.file("backup.db").c_str(), &file), 0);
  // The mask drops the file type bits that `st_mode` carries besides the permissions.
  EXPECT_EQ(file.st_mode & 0777, 0600U);
  // The backup is opened as a store in its own right, with its pages checked, so a copy that
  // merely has the right size would not pass.
  auto backup = Store::open(dir.file("backup.db"), {.check_integrity = true});
  ASSERT_TRUE(backup.has_value()) << backup.error();
  EXPECT_EQ(backup->read_state()->recipients, store.read_state()->recipients);
  EXPECT_EQ(backup->runs()->size(), 1U);
}

TEST_P(RecipientStoreOnEachEngine, ListsAndTimesReadBackAsWritten) {
  Store store = create();
  // 7 milliseconds past the hour: a time written without its fraction, or with ".7" in place of
  // ".007", would fail the text check below or come back as another time.
  const Time started =
      std::chrono::sys_days(std::chrono::year(2026) / std::chrono::May / 4) +
      std::chrono::hours(3) + std::chrono::milliseconds(7);
  auto state = store.read_state();
  auto session = store.begin_write(*state, 1s);
  ASSERT_TRUE(session.has_value());
  const std::vector<Recipient> current = {record("a", "1")};
  ASSERT_TRUE(session
                  ->apply_whole({.started_at = started,
                                 .ended_at = started + std::chrono::minutes(2),
                                 .source = "o/1",
                                 .warnings = 3,
                                 .github_requests = 4,
                                 .github_points = 5},
                                current, compute_changes(*state, current))
                  .has_value());
  ASSERT_TRUE(session->commit().has_value());
  // There is one run, so the query gives its row. The text is checked as stored, in UTC with three
  // digits of milliseconds, and then the same time through the store.
  EXPECT_EQ(sql_text("SELECT started_at FROM runs"),
            "2026-05-04T03:00:00.007Z");
  const RunRecord run = store.runs()->at(0);
  EXPECT_EQ(run.started_at, started);
  EXPECT_EQ(run.ended_at, started + std::chrono::minutes(2));
  // The request and point counts are optional, so they are compared as such; an absent count would
  // not equal 4 or 5.
  EXPECT_EQ((std::tuple(run.warnings, run.github_requests, run.github_points)),
            std::tuple(3, std::optional<std::int64_t>(4),
                       std::optional<std::int64_t>(5)));
}

// A NUL is refused by both engines alike, so that a store moves between
// them whole; nothing of the run is applied.
TEST_P(RecipientStoreOnEachEngine, RefusesWhatNoEngineCanKeep) {
  Store store = create();
  const std::vector<Recipient> first = {record("a", "1")};
  testing::whole_run(store, first);
  struct Case {
    const char* name;
    Recipient record;
    std::vector<ItemTime> times;
    const char* says;
  };
  // The length is given because a string made from a plain literal would end at the NUL and hold
  // just "a".
  Recipient in_key = record(std::string("a\0b", 3), "2");
  Recipient in_list = record("b", "2");
  // The NUL is in the second entry of the list, so a check that stopped at the first entry would
  // miss it.
  in_list.product_names = {"ok", std::string("x\0", 2)};
  const Case cases[] = {
      {"a NUL in a key",
       in_key,
       {},
       "the recipient_key of record 2 of the run"},
      {"a NUL in a list",
       in_list,
       {},
       "the product_names of record 2 of the run"},
      {"a NUL in an item time",
       record("b", "2"),
       {{std::string("PVTI\0", 5), "2026-12-20T15:04:05Z"}},
       "an item time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = store.read_state();
    ASSERT_TRUE(state.has_value());
    // The record with the NUL comes second, and the messages say "record 2": they count from 1.
    const std::vector<Recipient> next = {record("a", "1"), c.record};
    auto session = store.begin_write(*state, 1s);
    ASSERT_TRUE(session.has_value());
    auto refused =
        session->apply_whole({}, next, compute_changes(*state, next), c.times);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreErrorKind::InvalidArgument);
    EXPECT_NE(refused.error().message.find(std::string(c.says) +
                                           " holds a NUL character"),
              std::string::npos)
        << refused.error();
    // A refused apply leaves nothing to commit, and the commit must say so. The session ends with
    // the iteration, so the lock is free for the next case.
    EXPECT_FALSE(session->commit().has_value());
    EXPECT_EQ(store.read_state()->recipients, first);
  }
  auto meta = store.set_meta("k", std::string("v\0", 2), 1s);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().kind, StoreErrorKind::InvalidArgument);
  // For PostgreSQL alone: SQLite keeps such bytes, as the test of odd records shows. Expecting a
  // refusal from both would contradict it.
  if (on_postgres()) {
    // Text that is not UTF-8: PostgreSQL's text refuses it too.
    auto state = store.read_state();
    const std::vector<Recipient> next = {record("a", "1", "\xff\xfe")};
    auto session = store.begin_write(*state, 1s);
    ASSERT_TRUE(session.has_value());
    auto refused =
        session->apply_whole({}, next, compute_changes(*state, next));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreErrorKind::InvalidArgument)
        << refused.error();
  }
  // None of the refused runs has left a row, so the first run is still the only one.
  EXPECT_EQ(store.runs()->size(), 1U);
}

// The PostgreSQL engine's schema: made on create only, refused (and left
// as it is) when it holds another program's tables, its name checked
// before any SQL, and the password never in a message.
TEST(RecipientStorePostgres, OwnsItsSchemaAlone) {
  // The server is shared between tests, and a fresh schema name keeps this one apart from the
  // others.
  const auto& cluster = test::shared_pg_cluster();
  const std::string schema = test::fresh_pg_schema();
  auto missing = Store::open(cluster.address(), {.schema = schema});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StoreErrorKind::NotFound) << missing.error();

  {
    auto db = detail::PgConnection::open(cluster.address());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute("CREATE SCHEMA " + schema + "; CREATE TABLE " +
                            schema + ".theirs (x int); INSERT INTO " + schema +
                            ".theirs VALUES (7)"));
  }
  // Asking to create must not change the answer: a schema that holds someone else's table is
  // refused either way.
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "open");
    auto foreign =
        Store::open(cluster.address(), {.create = create, .schema = schema});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind, StoreErrorKind::ForeignDatabase)
        << foreign.error();
  }
  {
    auto db = detail::PgConnection::open(cluster.address());
    ASSERT_TRUE(db.has_value());
    // Counts the tables after both refusals. One means that "theirs" is still there and that the
    // store has added none of its own.
    auto rows = db->query(
        "SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema + "'",
        {});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->integer(0, 0), 1);
  }

  // Among these are names PostgreSQL itself treats in a special way: it folds unquoted upper case
  // to lower case and keeps the "pg_" prefix for system schemas. The others are empty, begin with
  // a digit or hold a character outside a plain name.
  for (const char* bad : {"", "Upper", "pg_catalog", "1st", "a-b", "a\"b",
                          "a;DROP SCHEMA public"}) {
    SCOPED_TRACE(bad);
    // `create` is set, so that the name is the reason for the refusal and not a missing schema.
    auto refused =
        Store::open(cluster.address(), {.create = true, .schema = bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreErrorKind::InvalidArgument);
  }

  // A wrong password: refused, and neither it nor the right one is shown.
  const std::string wrong = "host=" + cluster.folder.string() +
                            " port=" + std::to_string(cluster.port) +
                            " user=" + cluster.user +
                            " dbname=postgres password=hunter2-secret";
  auto denied = Store::open(wrong, {.create = true, .schema = schema});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message.find("hunter2"), std::string::npos)
      << denied.error();
  // The server's own reason must still come through, so that leaving out the password does not
  // leave the user without an explanation.
  EXPECT_NE(denied.error().message.find("password authentication failed"),
            std::string::npos)
      << denied.error();
}

// Connections that each make the store at once: one makes it, the others
// find it made; a newer or foreign store_info is refused; a backup is
// refused with the way to copy.
TEST(RecipientStorePostgres, MakesTheSchemaOnceAndRefusesBackups) {
  const auto& cluster = test::shared_pg_cluster();
  const std::string schema = test::fresh_pg_schema();
  std::vector<std::thread> threads;
  // Holds the threads until all four have arrived, so that they try to make the schema at the same
  // time.
  std::latch start(4);
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto store =
          Store::open(cluster.address(), {.create = true, .schema = schema});
      // Counted in an atomic and checked after the join. All four must succeed: finding the schema
      // made by another thread is no error.
      if (store) ++opened;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 4);
  // Opened without `create`, which shows that what the threads left is a complete store.
  auto store = Store::open(cluster.address(), {.schema = schema});
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(store->engine(), StoreEngine::Postgres);
  // A newer schema version, or another program's name in store_info:
  // refused, and left as it is.
  {
    auto db = detail::PgConnection::open(cluster.address());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute("UPDATE " + schema +
                            ".store_info SET schema_version = 99"));
    auto newer = Store::open(cluster.address(), {.schema = schema});
    ASSERT_FALSE(newer.has_value());
    EXPECT_EQ(newer.error().kind, StoreErrorKind::NewerSchema) << newer.error();
    // Puts the right version back along with the foreign name. The name is then the one thing left
    // to refuse.
    ASSERT_TRUE(db->execute(
        "UPDATE " + schema + ".store_info SET schema_version = " +
        std::to_string(SCHEMA_VERSION) + ", application = 'another'"));
    auto foreign = Store::open(cluster.address(), {.schema = schema});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind, StoreErrorKind::ForeignDatabase)
        << foreign.error();
    // Restores the name, so that `store`, still open, can go through its integrity check at the
    // end.
    ASSERT_TRUE(db->execute("UPDATE " + schema +
                            ".store_info SET application = "
                            "'recipient-ingest store'"));
  }
  auto backup = store->backup_to("copy.db");
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().kind, StoreErrorKind::InvalidArgument);
  // The message has to name the command that does copy such a store.
  EXPECT_NE(backup.error().message.find("store copy"), std::string::npos);
  EXPECT_TRUE(store->check_integrity().has_value());
}

// A server that stalls or drops the connection ends the call with Io, never
// hangs it, and the store stays at the run before.
TEST(RecipientStorePostgres, AStalledStatementOrALostConnectionFailsTheRun) {
  const auto& cluster = test::shared_pg_cluster();
  const std::string schema = test::fresh_pg_schema();
  // The two bounds are far apart. The lock below outlasts 300 ms, so the statement's bound is what
  // ends the read.
  auto store = Store::open(cluster.address(), {.create = true,
                                               .wait = 5s,
                                               .schema = schema,
                                               .statement_timeout = 300ms});
  ASSERT_TRUE(store.has_value()) << store.error();
  const std::vector<Recipient> first = {record("a", "1")};
  testing::whole_run(*store, first);

  auto other = detail::PgConnection::open(cluster.address());
  ASSERT_TRUE(other.has_value());
  // A lock that blocks every read of the runs: the statement's bound ends
  // the wait long before the lock's.
  ASSERT_TRUE(other->execute("BEGIN; LOCK TABLE " + schema +
                             ".runs IN ACCESS EXCLUSIVE MODE"));
  const auto stalled = store->read_state();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, StoreErrorKind::Io);
  EXPECT_NE(stalled.error().message.find("did not answer in time"),
            std::string::npos)
      << stalled.error();
  // Gives up the table lock. The same store must then work again: a statement that ran out of time
  // may not leave its connection unusable.
  ASSERT_TRUE(other->execute("ROLLBACK"));

  // The session's backend is ended between the apply and the commit.
  auto state = store->read_state();
  ASSERT_TRUE(state.has_value()) << state.error();
  auto session = store->begin_write(*state, 1s);
  ASSERT_TRUE(session.has_value());
  const std::vector<Recipient> next = {record("b", "2")};
  ASSERT_TRUE(session->apply_whole({}, next, compute_changes(*state, next))
                  .has_value());
  // Its backend is the one that holds the store's advisory lock.
  auto ended = other->query(
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = "
      "'advisory' AND objid = '" +
          schema + "'::regnamespace::oid",
      {});
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  // The lock's id is the schema's own, so one row means exactly the session's backend was ended,
  // and neither another test's nor the one asking.
  ASSERT_EQ(ended->size(), 1);
  // The connection is gone and the commit must report it. A success here would tell the caller of
  // a run the server has thrown away.
  const auto committed = session->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind, StoreErrorKind::Io) << committed.error();

  // Looks through a new connection, as the old one has lost its backend. The store is still at run
  // 1 with the first record.
  auto again = Store::open(cluster.address(), {.schema = schema});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->read_state()->recipients, first);
  EXPECT_EQ(again->last_run_id().value(), 1);
}

// A backend that cannot answer at all (frozen, as behind a silent network)
// ends the call with Io by the client's own bound, past the statement's.
TEST(RecipientStorePostgres, AFrozenServerFailsTheCallRatherThanHangIt) {
  const auto& cluster = test::shared_pg_cluster();
  const std::string schema = test::fresh_pg_schema();
  // The schema's name is unique to this test, so using it as the application name lets the query
  // below find this store's backends and no others.
  auto store = Store::open(
      cluster.address() + " application_name=" + schema,
      {.create = true, .wait = 1s, .schema = schema, .statement_timeout = 1s});
  ASSERT_TRUE(store.has_value()) << store.error();
  const std::vector<Recipient> first = {record("a", "1")};
  testing::whole_run(*store, first);

  auto other = detail::PgConnection::open(cluster.address());
  ASSERT_TRUE(other.has_value());
  detail::PgParams name;
  name.add(std::string_view(schema));
  auto backends = other->query(
      "SELECT pid FROM pg_stat_activity WHERE application_name = $1", name);
  ASSERT_TRUE(backends.has_value()) << backends.error().message;
  ASSERT_GE(backends->size(), 1);
  // Filled as the backends are stopped, so it lists just those that were. The guard holds a
  // reference to it and sees the ones added later.
  std::vector<pid_t> frozen;
  // Declared before the guard, so that the backends go on before the call
  // is waited for at the end of the scope.
  std::future<std::expected<StoreState, StoreError>> read;
  // Lets the stopped processes go on however the test ends, including through an ASSERT. A future
  // from `std::async` waits for its call when destroyed, so without this the test could be left
  // waiting for a server that is still frozen.
  struct Thaw {
    const std::vector<pid_t>& pids;
    ~Thaw() {
      for (const pid_t pid : pids) kill(pid, SIGCONT);
    }
  } thaw{frozen};
  for (int row = 0; row < backends->size(); ++row) {
    const auto pid = static_cast<pid_t>(backends->integer(row, 0));
    // SIGSTOP cannot be caught or ignored. The process stays and its connection stays open, so the
    // client sees silence and not a closed connection, and the server cannot enforce its own
    // statement bound.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    frozen.push_back(pid);
  }

  // Runs on a thread of its own, so that this one is free to watch how long it takes.
  read = std::async(std::launch::async, [&] { return store->read_state(); });
  // A watchdog far past the bound: the test fails rather than hangs.
  ASSERT_EQ(read.wait_for(120s), std::future_status::ready);
  const auto state = read.get();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind, StoreErrorKind::Io) << state.error();
  // A different text from the "did not answer in time" of the statement's bound in the test
  // before, which shows that the client's own bound ended this call.
  EXPECT_NE(state.error().message.find("did not answer within"),
            std::string::npos)
      << state.error();
}

}  // namespace
}  // namespace service::sync::recipient_store
