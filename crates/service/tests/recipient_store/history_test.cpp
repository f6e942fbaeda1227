// The store's history as people ask it: every edited field of a run, the
// edits filled in for older stores, and the reads that narrow them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recipient_store/engine_fixture.hpp"
#include "recipient_store/store_support.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/codec.hpp"

namespace service::sync::recipient_store {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class HistoryOnEachEngine : public testing::OnEachEngine {};
STORE_ON_EACH_ENGINE(HistoryOnEachEngine);

// A record of `key` whose purpose and products can be told apart.
Recipient person(std::string key, std::string item, std::string user,
                 std::optional<std::string> purpose,
                 std::vector<std::string> products = {"Frame"}) {
  Recipient r =
      testing::record(std::move(key), std::move(item), std::move(user));
  r.purpose = std::move(purpose);
  r.product_names = std::move(products);
  return r;
}

// The store's edits table, a line a row: "RUN KEY FIELD WATCHED OLD>NEW".
constexpr const char* EDIT_ROWS =
    "SELECT run_id || ' ' || recipient_key || ' ' || field || ' ' || "
    "watched || ' ' || coalesce(old_value, '-') || '>' || "
    "coalesce(new_value, '-') FROM edits ORDER BY edit_id";

// The first column of each row `sql` gives on the file at `path`, a line
// each.
std::string sqlite_lines(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    out = testing::query_rows(db, sql);
  }
  sqlite3_close(db);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A partial run of one item, in a session that keeps the state.
void partial_run(Store& store, StoreState& state, StateIndex& index,
                 const Recipient& read) {
  auto session = store.begin_kept_write(state, index, 1s);
  ASSERT_TRUE(session.has_value()) << session.error();
  const std::vector<std::string> ids = {read.source_row_id};
  const std::vector<Recipient> records = {read};
  const std::vector<Recipient> after =
      merge_partial(session->base().recipients, ids, records);
  auto run = session->apply_partial({}, ids, records,
                                    compute_changes(session->base(), after));
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(session->commit().has_value());
}

// Each run keeps every field that differs for a key it held before and
// after, watched or not, as its document lists them; new, removed and
// restored keys have none, and `changes` keeps only what change detection
// reports.
TEST_P(HistoryOnEachEngine, KeepsEveryEditedFieldOfWholeAndPartialRuns) {
  Store store = create();
  const std::vector<Recipient> first = {
      person("ada", "I1", "ada#1", "Reading"),
      person("grace", "I2", "grace", "Driving"),
      person("linus", "I3", "linus", std::nullopt)};
  testing::whole_run(store, first);
  const std::vector<Recipient> second = {
      person("ada", "I1", "ada#2", "Computer work"),
      person("grace", "I2", "grace", "Driving", {"Frame", "Lens"}),
      person("margaret", "I4", "m", "Sports")};
  testing::whole_run(store, second);
  EXPECT_EQ(sql_lines(EDIT_ROWS),
            "2 ada discord_username 1 ada#1>ada#2\n"
            "2 ada purpose 0 Reading>Computer work\n"
            "2 grace product_names 0 [\"Frame\"]>[\"Frame\",\"Lens\"]");
  // A run that edits nothing adds no edit.
  testing::whole_run(store, second);
  // Back after its removal: restored, not edited.
  std::vector<Recipient> fourth = second;
  fourth.push_back(person("linus", "I3", "linus", "Sports"));
  testing::whole_run(store, fourth);

  auto state = store.read_state();
  ASSERT_TRUE(state.has_value());
  StateIndex index;
  partial_run(store, *state, index,
              person("margaret", "I4", "m", std::nullopt));
  EXPECT_EQ(sql_lines(EDIT_ROWS),
            "2 ada discord_username 1 ada#1>ada#2\n"
            "2 ada purpose 0 Reading>Computer work\n"
            "2 grace product_names 0 [\"Frame\"]>[\"Frame\",\"Lens\"]\n"
            "5 margaret purpose 0 Sports>-");
  EXPECT_EQ(sql_lines("SELECT run_id || ' ' || recipient_key || ' ' || kind "
                      "FROM changes WHERE run_id > 1 ORDER BY change_id"),
            "2 margaret new\n2 ada changed\n2 linus removed\n4 linus restored");
  // The view gives each edit its run's time.
  EXPECT_EQ(sql_integer("SELECT count(*) FROM edit_history AS e JOIN runs AS r "
                        "ON r.run_id = e.run_id AND r.ended_at = e.ended_at"),
            4);
}

// A caller that names an unwatched field among its field changes (to keep
// it in `changes` too) gets that edit once, unwatched.
TEST_P(HistoryOnEachEngine, AFieldChangeTheStoreAlsoFindsIsOneEdit) {
  Store store = create();
  testing::whole_run(store,
                     std::vector<Recipient>{person("ada", "I1", "u", "A")});
  const std::vector<Recipient> next = {person("ada", "I1", "u", "B")};
  auto state = store.read_state();
  ASSERT_TRUE(state.has_value());
  RunChanges changes = compute_changes(*state, next);
  changes.keys.changed_recipients = {"ada"};
  changes.fields = {
      {.key = "ada", .field = "purpose", .old_value = "A", .new_value = "B"}};
  auto session = store.begin_write(*state, 1s);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->apply_whole({}, next, changes).has_value());
  ASSERT_TRUE(session->commit().has_value());
  EXPECT_EQ(sql_lines(EDIT_ROWS), "2 ada purpose 0 A>B");
  EXPECT_EQ(sql_integer("SELECT count(*) FROM changes WHERE field = 'purpose'"),
            1);
}

// Opened for writing, an older store gets the edits of its past runs from
// the versions it kept: its watched ones are its changes' fields, and the
// others (a version 3 store made by that build from three exports) what the
// runs' documents listed.
TEST(RecipientStoreHistory, MigrationFillsThePastRunsEdits) {
  struct Case {
    const char* name;
    const char* fixture;
    const char* edits;  // nullptr: as the changes' fields
  };
  const Case cases[] = {
      {"version 1", STORE_V1_FIXTURE, nullptr},
      {"version 2", STORE_V2_FIXTURE, nullptr},
      {"version 3", STORE_V3_FIXTURE,
       "2 adal discord_username 1 ada#0001>ada#0002\n"
       "2 adal purpose 0 Reading>Computer work\n"
       "2 adal vision_rx_od 0 -1.25>-1.50\n"
       "2 ghopper product_names 0 [\"Frame C\"]>[\"Frame C\",\"Lens D\"]\n"
       "3 adal purpose 0 Computer work>Sports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("store.db");
    std::filesystem::copy_file(c.fixture, path);
    {
      auto store = Store::open(path);
      ASSERT_TRUE(store.has_value()) << store.error();
    }
    EXPECT_EQ(testing::sql_integer(path, "PRAGMA user_version"),
              SCHEMA_VERSION);
    if (c.edits != nullptr) {
      EXPECT_EQ(sqlite_lines(path, EDIT_ROWS), c.edits);
      continue;
    }
    const char* const as_changes =
        "SELECT run_id, recipient_key, field, old_value, new_value FROM "
        "changes WHERE field IS NOT NULL";
    const char* const as_edits =
        "SELECT run_id, recipient_key, field, old_value, new_value FROM "
        "edits";
    const std::string both =
        std::string("SELECT count(*) FROM (") + as_changes + " EXCEPT " +
        as_edits + " UNION ALL " + as_edits + " EXCEPT " + as_changes + ")";
    EXPECT_GT(testing::sql_integer(path, "SELECT count(*) FROM edits"), 0);
    EXPECT_EQ(testing::sql_integer(path, both.c_str()), 0);
    EXPECT_EQ(testing::sql_integer(path,
                                   "SELECT count(*) FROM edits WHERE "
                                   "watched = 0"),
              0);
  }
}

// The end of run `n` in the history tests: 2026-12-0N 10:00 UTC.
Time day(int n) {
  return std::chrono::sys_days(std::chrono::year(2026) / 12 / n) + 10h;
}

std::string render(const std::vector<Edit>& edits) {
  std::string out;
  for (const Edit& e : edits) {
    if (!out.empty()) out += '\n';
    out += std::to_string(e.run) + " " + detail::format_time(e.at) + " " +
           e.key + " " + e.field + (e.watched ? " W " : " - ") +
           e.old_value.value_or("-") + ">" + e.new_value.value_or("-");
  }
  return out;
}

// Three days of a small board, each run ending on day(run).
class HistoryReads : public testing::OnEachEngine {
 protected:
  void SetUp() override {
    store_.emplace(create());
    const std::vector<std::vector<Recipient>> days = {
        {person("Gradijk-001", "I1", "g", "Reading"),
         person("ABC", "I2", "a", "Driving"),
         person("abc", "I3", "b", std::nullopt),
         person("Abc", "I4", "c", std::nullopt)},
        {person("Gradijk-001", "I1", "g2", "Sports"),
         person("ABC", "I2", "a", "Reading"),
         person("abc", "I3", "b", std::nullopt)},
        {person("Gradijk-001", "I1", "g2", "Computer work"),
         person("ABC", "I2", "a", "Reading", {"Frame", "Lens"}),
         person("abc", "I3", "b", std::nullopt)},
    };
    for (std::size_t i = 0; i < days.size(); ++i) {
      testing::whole_run(
          *store_, days[i],
          {.ended_at = day(static_cast<int>(i) + 1), .source = "export.tsv"});
    }
  }
  std::optional<Store> store_;
};
STORE_ON_EACH_ENGINE(HistoryReads);

TEST_P(HistoryReads, FindsAKeyGivenInAnotherCase) {
  struct Case {
    const char* asked;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"ABC", {"ABC"}},                  // exact first, though others match
      {"aBc", {"ABC", "Abc", "abc"}},    // several: for the caller to list
      {"GRADIJK-001", {"Gradijk-001"}},  // the one other case
      {"Gradijk-00", {}},                // no prefix match
      {"gr\xC3\x84"
       "dijk-001",
       {}},  // ASCII case only
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto found = store_->match_keys(c.asked);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, c.found);
  }
}

TEST_P(HistoryReads, NarrowsTheEditsByKeyFieldRunTimeAndCount) {
  const std::string g2 = "2 2026-12-02T10:00:00.000Z Gradijk-001 ";
  const std::string g3 = "3 2026-12-03T10:00:00.000Z Gradijk-001 ";
  const std::string a2 = "2 2026-12-02T10:00:00.000Z ABC ";
  const std::string a3 = "3 2026-12-03T10:00:00.000Z ABC ";
  struct Case {
    const char* name;
    HistoryQuery query;
    std::string edits;
  };
  const Case cases[] = {
      {"all",
       {},
       a2 + "purpose - Driving>Reading\n" + g2 + "discord_username W g>g2\n" +
           g2 + "purpose - Reading>Sports\n" + a3 +
           "product_names - [\"Frame\"]>[\"Frame\",\"Lens\"]\n" + g3 +
           "purpose - Sports>Computer work"},
      {"a key's purpose",
       {.key = "Gradijk-001", .field = "purpose"},
       g2 + "purpose - Reading>Sports\n" + g3 +
           "purpose - Sports>Computer work"},
      {"after run 2",
       {.after_run = 2},
       a3 + "product_names - [\"Frame\"]>[\"Frame\",\"Lens\"]\n" + g3 +
           "purpose - Sports>Computer work"},
      {"since day 3",
       {.since = day(3) - 1min},
       a3 + "product_names - [\"Frame\"]>[\"Frame\",\"Lens\"]\n" + g3 +
           "purpose - Sports>Computer work"},
      {"the newest two",
       {.limit = 2},
       a3 + "product_names - [\"Frame\"]>[\"Frame\",\"Lens\"]\n" + g3 +
           "purpose - Sports>Computer work"},
      {"a key, the newest one",
       {.key = "Gradijk-001", .limit = 1},
       g3 + "purpose - Sports>Computer work"},
      {"a key in another case", {.key = "gradijk-001"}, ""},
      {"no match", {.field = "vision_rx_os"}, ""},
      {"limit none", {.limit = 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edits = store_->edits(c.query);
    ASSERT_TRUE(edits.has_value()) << edits.error();
    EXPECT_EQ(render(*edits), c.edits);
  }
  // The changes narrow the same way.
  auto changes =
      store_->changes({.key = "Gradijk-001", .field = "discord_username"});
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), 1U);
  EXPECT_EQ((*changes)[0].run, 2);
  EXPECT_EQ((*changes)[0].at, day(2));
  auto removed = store_->changes({.after_run = 1, .limit = 1});
  ASSERT_TRUE(removed.has_value());
  ASSERT_EQ(removed->size(), 1U);
  EXPECT_EQ((*removed)[0].key, "Abc");
}

TEST_P(HistoryReads, GivesEachVersionItsRunsTimes) {
  auto versions = store_->dated_versions("Abc");
  ASSERT_TRUE(versions.has_value()) << versions.error();
  ASSERT_EQ(versions->size(), 2U);
  EXPECT_EQ((*versions)[0].version, store_->versions("Abc")->at(0));
  EXPECT_EQ((*versions)[0].began_at, day(1));
  EXPECT_EQ((*versions)[0].ended_at, day(2));
  EXPECT_EQ((*versions)[1].version.state, VersionState::Removed);
  EXPECT_EQ((*versions)[1].began_at, day(2));
  EXPECT_EQ((*versions)[1].ended_at, std::nullopt);
  EXPECT_TRUE(store_->dated_versions("abC")->empty());
}

// Whether any of the store's files (the database, its WAL and shared
// memory) holds `text` anywhere in its bytes.
bool files_hold(const std::string& path, const std::string& text) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (testing::read_bytes(path + suffix).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Forgetting a key removes all its history and leaves none of its values
// in the files' bytes, older copies that earlier runs freed included; the
// other keys keep theirs.
TEST(RecipientStoreForget, LeavesNoneOfTheKeyInTheFiles) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  Store store = testing::create_store(path);
  auto reader = Store::open(path);  // another connection, idle
  ASSERT_TRUE(reader.has_value());
  const std::string first_purpose = "Zebra-purpose-7781";
  const std::string next_purpose = "Okapi-purpose-1209";
  const std::vector<Recipient> days[] = {
      {person("Forget-Me", "I1", "quokka#1", first_purpose),
       person("grace", "I2", "grace", "Driving")},
      {person("Forget-Me", "I1", "quokka#2", next_purpose),
       person("grace", "I2", "grace", "Reading")},
      {person("grace", "I2", "grace", "Reading")},
  };
  testing::whole_run(store, days[0]);
  testing::whole_run(store, days[1]);

  // A current recipient is refused, and nothing is removed.
  auto held = store.forget("Forget-Me");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind, StoreErrorKind::InvalidArgument);
  EXPECT_EQ(store.versions("Forget-Me")->size(), 2U);

  testing::whole_run(store, days[2]);
  for (const std::string& value :
       {first_purpose, next_purpose, std::string("quokka#1")}) {
    EXPECT_TRUE(files_hold(path, value)) << value;
  }
  const auto grace_versions = store.versions("grace");
  const auto grace_edits = store.edits({.key = "grace"});
  const auto runs = store.runs();

  auto forgotten = store.forget("Forget-Me");
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error();
  // Three versions (present, present, removed); new, changed, removed; the
  // user name and the purpose edited once.
  EXPECT_EQ(*forgotten, (Forgotten{.versions = 3, .changes = 3, .edits = 2}));
  for (const std::string& value :
       {first_purpose, next_purpose, std::string("quokka#"),
        std::string("Forget-Me")}) {
    EXPECT_FALSE(files_hold(path, value)) << value;
  }
  EXPECT_TRUE(store.match_keys("forget-me")->empty());
  EXPECT_TRUE(store.changes({.key = "Forget-Me"})->empty());
  EXPECT_EQ(store.versions("grace"), grace_versions);
  EXPECT_EQ(store.edits({.key = "grace"}), grace_edits);
  EXPECT_EQ(store.runs(), runs);
  EXPECT_EQ(reader->read_state()->recipients, days[2]);
  EXPECT_EQ(testing::sql_text(path, "PRAGMA integrity_check"), "ok");
  // Once more: nothing left to remove.
  EXPECT_EQ(store.forget("Forget-Me"), Forgotten{});
}

// A read open on another connection keeps the WAL from being emptied: Busy,
// the key already gone; forgetting again after the read clears the files.
TEST(RecipientStoreForget, AReadThatHoldsTheWalIsWaitedForThenBusy) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  {
    Store store = testing::create_store(path);
    testing::whole_run(store, std::vector<Recipient>{person(
                                  "gone", "I1", "u", "Zebra-purpose-7781")});
    testing::whole_run(store, std::vector<Recipient>{});
  }
  auto store = Store::open(path, {.wait = 50ms});
  ASSERT_TRUE(store.has_value());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM runs;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  auto busy = store->forget("gone");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, StoreErrorKind::Busy) << busy.error();
  EXPECT_TRUE(store->versions("gone")->empty());
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(store->forget("gone"), Forgotten{});
  EXPECT_FALSE(files_hold(path, "Zebra-purpose-7781"));
}

}  // namespace
}  // namespace service::sync::recipient_store
