// Every write of the store and the journal with each of its I/O calls failed
// in turn: the n-th call fails, for every n until the operation completes
// without reaching n. After each fault the operation must have failed with a
// StoreError (or succeeded whole), the files must be whole and at their state
// before or after, no lock may be left held, and a kept state must be what
// the store holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recipient_store/fault_vfs.hpp"
#include "recipient_store/generations.hpp"
#include "recipient_store/store_support.hpp"
#include "support/fault_points.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

namespace service::sync::recipient_store {
namespace {

using namespace std::chrono_literals;
using testing::FaultPlan;
using testing::FaultVfs;
using testing::record;
using testing::TempDir;

// Far enough past that every call's dump is the same whatever the clock.
constexpr Time STARTED{std::chrono::milliseconds(1'767'225'600'000)};

struct Files {
  std::string store;
  std::string journal;
};

// A plain connection around the fault layer; null when the file is absent.
struct Plain {
  explicit Plain(const std::string& path, const char* vfs) {
    if (!std::filesystem::exists(path)) return;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs) !=
        SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
      return;
    }
    // Its checkpoint on closing need not reach the disk.
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  }
  ~Plain() { sqlite3_close(db); }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  // Each row of `sql` as "a|b|c\n".
  [[nodiscard]] std::string rows(const std::string& sql) const {
    return testing::query_rows(db, sql);
  }

  sqlite3* db = nullptr;
};

// The file's whole content as rows: its ids, its schema, then every row of
// every table in a fixed order. An absent file and an empty database are
// the same: each is what a creating open makes a store or journal of.
std::string dump(const std::string& path, const char* vfs) {
  const Plain plain(path, vfs);
  if (plain.db == nullptr) return "(none)";
  std::string out = plain.rows("PRAGMA application_id") +
                    plain.rows("PRAGMA user_version") +
                    plain.rows(
                        "SELECT type, name, sql FROM sqlite_schema "
                        "ORDER BY type, name");
  if (out == "0\n0\n") return "(none)";
  sqlite3_stmt* s = nullptr;
  std::vector<std::string> tables;
  if (sqlite3_prepare_v2(plain.db,
                         "SELECT name FROM sqlite_schema WHERE type = 'table' "
                         "ORDER BY name",
                         -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      tables.emplace_back(
          reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
  }
  sqlite3_finalize(s);
  for (const std::string& table : tables) {
    out += "== " + table + "\n" +
           plain.rows("SELECT * FROM \"" + table + "\" ORDER BY 1");
  }
  return out;
}

// The dump of a copy of the file and its WAL, without the WAL's index.
std::string crashed(const std::string& path, const char* vfs) {
  if (!std::filesystem::exists(path)) return dump(path, vfs);
  const std::string copy = path + ".crashed";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(copy + suffix);
  }
  std::filesystem::copy_file(path, copy);
  if (std::filesystem::exists(path + "-wal")) {
    std::filesystem::copy_file(path + "-wal", copy + "-wal");
  }
  return dump(copy, vfs);
}

// "ok" for a whole file (or an absent one).
std::string integrity(const std::string& path, const char* vfs) {
  const Plain plain(path, vfs);
  if (plain.db == nullptr) return "ok\n";
  return plain.rows("PRAGMA integrity_check");
}

// Empty when another connection can take the write lock at once.
std::string lock_held(const std::string& path, const char* vfs) {
  const Plain plain(path, vfs);
  if (plain.db == nullptr) return {};
  sqlite3_busy_timeout(plain.db, 0);
  const int code =
      sqlite3_exec(plain.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return path + ": " + sqlite3_errmsg(plain.db);
  static_cast<void>(
      sqlite3_exec(plain.db, "ROLLBACK", nullptr, nullptr, nullptr));
  return {};
}

// What one attempt left: the error it reported (none: it succeeded), the
// connections it keeps open while the files are checked, and the check of
// a state it keeps in memory (empty when it matches the store).
struct Outcome {
  std::optional<StoreError> failed{};
  std::shared_ptr<void> held{};
  std::function<std::string()> kept_mismatch{};
  // The check of a file the operation makes beside the store and the
  // journal (empty when it is as it must be).
  std::function<std::string()> made_mismatch{};
};

// An operation: `prepare` makes its files without faults; `run` opens what
// it needs, calls `arm` just before the operation and `disarm` after.
struct Operation {
  const char* name;
  std::function<void(const Files&)> prepare;
  std::function<Outcome(const Files&, const std::function<void()>& arm,
                        const std::function<void()>& disarm)>
      run;
  // Makes, from nothing, a state a failure may also leave; none if empty.
  std::function<void(const Files&)> also{};
  bool writes = true;  // false: the files' content stays as it was
};

Store open_store(const std::string& path) {
  auto opened = Store::open(path);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  return std::move(*opened);
}

DeliveryJournal open_journal(const std::string& path) {
  auto opened = DeliveryJournal::open(path, 1s);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  return std::move(*opened);
}

const std::vector<Recipient> FIRST = {record("a", "1"), record("b", "2"),
                                      record("c", "3"), record("c", "4", "c4"),
                                      record("d", "5")};
const std::vector<Recipient> SECOND = {record("b", "2", "b2"), record("a", "1"),
                                       record("e", "6"), record("d", "5")};

// Records enough that a run writes several pages of each table, and its
// commit several frames of the WAL.
constexpr std::size_t MANY = 400;

RunInfo run_info(int minute) {
  return {.started_at = STARTED + std::chrono::minutes(minute),
          .ended_at = STARTED + std::chrono::minutes(minute + 1),
          .source = "export.tsv"};
}

std::vector<ItemTime> times_of(std::span<const Recipient> records,
                               const std::string& at) {
  std::vector<ItemTime> times;
  for (const Recipient& r : records) {
    times.push_back({.item_id = r.source_row_id, .updated_at = at});
  }
  return times;
}

void store_with_first(const Files& files) {
  Store store = testing::create_store(files.store);
  testing::whole_run(store, FIRST, run_info(0));
}

// A whole run on an open store: read, begin, apply, commit.
std::expected<void, StoreError> whole(Store& store,
                                      std::span<const Recipient> current,
                                      int minute) {
  auto state = store.read_state();
  if (!state) return std::unexpected(state.error());
  auto session = store.begin_write(*state, 0ms);
  if (!session) return std::unexpected(session.error());
  auto applied = session->apply_whole(
      run_info(minute), current, compute_changes(session->base(), current),
      times_of(current, "2026-12-20T10:00:00Z"));
  if (!applied) return std::unexpected(applied.error());
  return session->commit();
}

struct Partial {
  std::vector<std::string> ids;
  std::vector<Recipient> records;
};
const Partial EDIT = {{"2", "4", "9"},
                      {record("b", "2", "b3"), record("f", "9")}};
const Partial MORE = {{"1", "5"}, {record("a", "1", "a2")}};

// A partial run as a webhook's worker makes one, in a kept session when
// `state` is given.
std::expected<void, StoreError> partial(Store& store, const Partial& p,
                                        int minute, StoreState* state,
                                        StateIndex* index) {
  std::optional<StoreState> read;
  if (state == nullptr) {
    auto got = store.read_state();
    if (!got) return std::unexpected(got.error());
    read = std::move(*got);
  }
  auto session = state != nullptr ? store.begin_kept_write(*state, *index, 0ms)
                                  : store.begin_write(*read, 0ms);
  if (!session) return std::unexpected(session.error());
  auto held = session->item_times(p.ids);
  if (!held) return std::unexpected(held.error());
  const RunChanges changes = compute_changes(
      session->base(),
      merge_partial(session->base().recipients, p.ids, p.records));
  auto applied =
      session->apply_partial(run_info(minute), p.ids, p.records, changes,
                             times_of(p.records, "2026-12-21T10:00:00Z"));
  if (!applied) return std::unexpected(applied.error());
  return session->commit();
}

// A whole run in a kept session.
std::expected<void, StoreError> kept_whole(Store& store, StoreState& state,
                                           StateIndex& index) {
  auto session = store.begin_kept_write(state, index, 0ms);
  if (!session) return std::unexpected(session.error());
  auto applied = session->apply_whole(run_info(10), SECOND,
                                      compute_changes(session->base(), SECOND));
  if (!applied) return std::unexpected(applied.error());
  return session->commit();
}

template <typename T>
std::optional<StoreError> error_of(const std::expected<T, StoreError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Opens the store for writing (a migration, where it is older), the fault
// armed around the open alone; the store is held past it.
Outcome open_for_writing(const Files& files, const std::function<void()>& arm,
                         const std::function<void()>& disarm) {
  arm();
  auto opened = Store::open(files.store);
  disarm();
  return Outcome{
      .failed = error_of(opened),
      .held = opened ? std::make_shared<Store>(std::move(*opened)) : nullptr};
}

// A store open with the state and index a kept session carries from run to
// run, as the worker holds them.
struct KeptSession {
  Store store;
  StoreState state;
  StateIndex index;
};

std::shared_ptr<KeptSession> kept_session(const std::string& path) {
  auto held = std::make_shared<KeptSession>(
      KeptSession{.store = open_store(path), .state = {}, .index = {}});
  held->state = held->store.read_state().value();
  return held;
}

// A kept session's state against what a fresh read of the store gives. A
// state left behind a commit whose read back failed is what the header
// allows, as long as the next kept session finds the store moved.
std::string kept_against_store(Store& store, StoreState& state,
                               StateIndex& index, const std::string& path) {
  Store fresh = open_store(path);
  auto read = fresh.read_state();
  if (!read) return "cannot read the store back";
  if (state.last_run < read->last_run) {
    auto next = store.begin_kept_write(state, index, 0ms);
    if (!next) return "the next session cannot begin: " + next.error().message;
    if (!next->moved()) {
      return "kept run " + std::to_string(state.last_run) + ", store's " +
             std::to_string(read->last_run) +
             ", and the next session takes the kept state";
    }
    if (next->base().recipients != read->recipients) {
      return "the next session's base differs from the store";
    }
    return {};
  }
  if (state.last_run != read->last_run) {
    return "kept run " + std::to_string(state.last_run) + ", store's " +
           std::to_string(read->last_run);
  }
  if (state.recipients != read->recipients) return "kept records differ";
  if (state.record_ids != read->record_ids) return "kept record ids differ";
  const StateIndex built = index_state(*read);
  if (index.last_run == state.last_run &&
      (index.items != built.items || index.keys != built.keys)) {
    return "kept index differs";
  }
  return {};
}

Delivery delivery(std::string id, std::string item, bool recent) {
  // A recent one stays once settled; an old one is forgotten by a settle.
  const Time at = recent ? STARTED + std::chrono::days(365 * 100)
                         : STARTED - std::chrono::days(30);
  return {.delivery_id = std::move(id),
          .item_id = std::move(item),
          .action = "edited",
          .updated_at = "2026-12-20T10:00:00Z",
          .received_at = at};
}

const std::vector<Delivery> BATCH = {delivery("d1", "1", true),
                                     delivery("d2", "2", false),
                                     delivery("d3", "1", true)};

void journal_with_batch(const Files& files) {
  DeliveryJournal journal = open_journal(files.journal);
  ASSERT_TRUE(journal.record_all(BATCH).has_value());
}

// The store after a run that removed the key "c", which may be forgotten.
void store_without_c(const Files& files) {
  Store store = testing::create_store(files.store);
  testing::whole_run(store, FIRST, run_info(0));
  testing::whole_run(store, SECOND, run_info(5));
}

// A backup's file: absent, with nothing else of its name beside it, when
// the backup failed; else whole and holding what the store holds.
std::string backup_mismatch(const std::string& store_path,
                            const std::string& target, bool failed) {
  const std::string name = std::filesystem::path(target).filename().string();
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(target).parent_path())) {
    const std::string there = entry.path().filename().string();
    if (there.starts_with(name) && (failed || there != name)) {
      left += " " + there;
    }
  }
  if (!left.empty()) return "left beside the store:" + left;
  if (failed) return {};
  // Checked once the fault layer is disarmed: the default VFS will do.
  if (integrity(target, nullptr) != "ok\n") return "the backup is damaged";
  if (dump(target, nullptr) != dump(store_path, nullptr)) {
    return "the backup is not the store";
  }
  return {};
}

std::vector<Operation> operations() {
  return {
      {"a whole run", store_with_first,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto store = std::make_shared<Store>(open_store(files.store));
         arm();
         auto done = whole(*store, SECOND, 10);
         disarm();
         return Outcome{.failed = error_of(done), .held = store};
       }},
      {"a whole run over many pages",
       [](const Files& files) {
         Store store = testing::create_store(files.store);
         testing::whole_run(store, testing::generation(1, MANY), run_info(0));
       },
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto store = std::make_shared<Store>(open_store(files.store));
         const std::vector<Recipient> next = testing::generation(2, MANY);
         arm();
         auto done = whole(*store, next, 10);
         disarm();
         return Outcome{.failed = error_of(done), .held = store};
       }},
      {"a partial run", store_with_first,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto store = std::make_shared<Store>(open_store(files.store));
         arm();
         auto done = partial(*store, EDIT, 10, nullptr, nullptr);
         disarm();
         return Outcome{.failed = error_of(done), .held = store};
       }},
      {"a run that finds the store moved", store_with_first,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto store = std::make_shared<Store>(open_store(files.store));
         const StoreState stale = store->read_state().value();
         {
           Store other = open_store(files.store);
           EXPECT_TRUE(whole(other, SECOND, 5).has_value());
         }
         // Read again under the lock: the reads that begin_write makes.
         arm();
         std::expected<void, StoreError> done;
         auto session = store->begin_write(stale, 0ms);
         if (!session) {
           done = std::unexpected(session.error());
         } else {
           const RunChanges changes = compute_changes(session->base(), FIRST);
           auto applied = session->apply_whole(run_info(10), FIRST, changes);
           done =
               applied ? session->commit() : std::unexpected(applied.error());
         }
         disarm();
         return Outcome{.failed = error_of(done), .held = store};
       }},
      {"a kept session's second run", store_with_first,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto held = kept_session(files.store);
         EXPECT_TRUE(partial(held->store, EDIT, 10, &held->state, &held->index)
                         .has_value());
         arm();
         auto done = partial(held->store, MORE, 20, &held->state, &held->index);
         disarm();
         const std::string path = files.store;
         return Outcome{.failed = error_of(done),
                        .held = held,
                        .kept_mismatch = [held, path, done]() -> std::string {
                          if (std::string wrong = kept_against_store(
                                  held->store, held->state, held->index, path);
                              !wrong.empty()) {
                            return wrong;
                          }
                          if (done) return {};
                          // The run is retried on the state kept, as a worker
                          // does.
                          auto again = partial(held->store, MORE, 20,
                                               &held->state, &held->index);
                          if (!again)
                            return "the retry failed: " + again.error().message;
                          return kept_against_store(held->store, held->state,
                                                    held->index, path);
                        }};
       }},
      {"a kept session's whole run", store_with_first,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto held = kept_session(files.store);
         arm();
         auto done = kept_whole(held->store, held->state, held->index);
         disarm();
         const std::string path = files.store;
         return Outcome{.failed = error_of(done),
                        .held = held,
                        .kept_mismatch = [held, path]() {
                          return kept_against_store(held->store, held->state,
                                                    held->index, path);
                        }};
       }},
      {"an import into a new store", [](const Files&) {},
       [](const Files& files, const auto& arm, const auto& disarm) {
         arm();
         auto opened = Store::open(files.store, {.create = true});
         std::shared_ptr<Store> store;
         std::expected<void, StoreError> done;
         if (opened) {
           store = std::make_shared<Store>(std::move(*opened));
           done = whole(*store, FIRST, 0);
         } else {
           done = std::unexpected(opened.error());
         }
         disarm();
         return Outcome{.failed = error_of(done), .held = store};
       },
       // A store made, whose first run failed: an import may be retried.
       [](const Files& files) {
         static_cast<void>(testing::create_store(files.store));
       }},
      {"opening a store for writing",
       store_with_first,
       open_for_writing,
       {},
       false},
      {"a migration from version 1",
       [](const Files& files) {
         std::filesystem::copy_file(STORE_V1_FIXTURE, files.store);
       },
       open_for_writing},
      {"a migration from version 2",
       [](const Files& files) {
         std::filesystem::copy_file(STORE_V2_FIXTURE, files.store);
       },
       open_for_writing},
      {"a migration from version 3",
       [](const Files& files) {
         std::filesystem::copy_file(STORE_V3_FIXTURE, files.store);
       },
       open_for_writing},
      {"forgetting a key", store_without_c,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto store = std::make_shared<Store>(open_store(files.store));
         arm();
         auto done = store->forget("c");
         disarm();
         const std::string path = files.store;
         const bool failed = !done;
         return Outcome{.failed = error_of(done),
                        .held = store,
                        // Forgetting again finishes what a failure left, as the
                        // store's contract says.
                        .kept_mismatch = [path, failed]() -> std::string {
                          if (!failed) return {};
                          Store again = open_store(path);
                          auto retried = again.forget("c");
                          if (!retried)
                            return "forgetting again: " +
                                   retried.error().message;
                          auto left = again.dated_versions("c");
                          if (!left || !left->empty())
                            return "the key is still held";
                          return {};
                        }};
       }},
      {"a backup",
       store_with_first,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto store = std::make_shared<Store>(open_store(files.store));
         const std::string target = files.store + ".backup";
         std::filesystem::remove(target);
         arm();
         auto done = store->backup_to(target);
         disarm();
         const bool failed = !done;
         return Outcome{.failed = error_of(done),
                        .held = store,
                        .made_mismatch = [path = files.store, target, failed] {
                          return backup_mismatch(path, target, failed);
                        }};
       },
       {},
       false},
      {"creating a journal", [](const Files&) {},
       [](const Files& files, const auto& arm, const auto& disarm) {
         arm();
         auto opened = DeliveryJournal::open(files.journal, 0ms);
         disarm();
         return Outcome{.failed = error_of(opened),
                        .held = opened ? std::make_shared<DeliveryJournal>(
                                             std::move(*opened))
                                       : nullptr};
       }},
      {"recording a batch of deliveries",
       [](const Files& files) { open_journal(files.journal); },
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto journal =
             std::make_shared<DeliveryJournal>(open_journal(files.journal));
         arm();
         auto done = journal->record_all(BATCH);
         disarm();
         return Outcome{.failed = error_of(done), .held = journal};
       }},
      {"recording one delivery", journal_with_batch,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto journal =
             std::make_shared<DeliveryJournal>(open_journal(files.journal));
         arm();
         auto done = journal->record(delivery("d4", "3", true));
         disarm();
         return Outcome{.failed = error_of(done), .held = journal};
       }},
      {"settling deliveries", journal_with_batch,
       [](const Files& files, const auto& arm, const auto& disarm) {
         auto journal =
             std::make_shared<DeliveryJournal>(open_journal(files.journal));
         // As a worker does: read what is pending, apply it, settle it.
         arm();
         auto items = journal->pending(10);
         auto done =
             items ? journal->settle(*items) : std::unexpected(items.error());
         disarm();
         return Outcome{.failed = error_of(done), .held = journal};
       }},
  };
}

struct Mode {
  const char* name;
  std::uint32_t kinds;
  int code;  // 0: each call's own
  bool persist;
};

const Mode MODES[] = {
    {"each I/O call fails once with its own code", testing::FAULT_ALL_IO, 0,
     false},
    {"each I/O call fails from then on", testing::FAULT_ALL_IO, 0, true},
    {"each write, sync or truncate finds the disk full",
     testing::FAULT_WRITE | testing::FAULT_SYNC | testing::FAULT_TRUNCATE,
     SQLITE_FULL, false},
    {"each open finds its file read-only", testing::FAULT_OPEN, SQLITE_READONLY,
     false},
    {"each lock is refused as busy", testing::FAULT_LOCK, SQLITE_BUSY, false},
    {"each lock fails with an I/O error", testing::FAULT_LOCK,
     SQLITE_IOERR_LOCK, false},
};

class FaultLoop : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultLoop, EveryFaultLeavesTheFilesBeforeOrAfterAndNothingHeld) {
  const Operation op = operations()[GetParam()];
  TempDir dir;
  const Files model{.store = dir.file("model.db"),
                    .journal = dir.file("model.journal")};
  const Files files{.store = dir.file("store.db"),
                    .journal = dir.file("store.journal")};
  const char* plain_vfs = sqlite3_vfs_find(nullptr)->zName;
  const auto fresh_copy = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(files.store + suffix);
      std::filesystem::remove(files.journal + suffix);
    }
    for (const auto& [from, to] : {std::pair{model.store, files.store},
                                   std::pair{model.journal, files.journal}}) {
      if (std::filesystem::exists(from)) {
        std::filesystem::copy_file(from, to);
      }
    }
  };
  op.prepare(model);

  FaultVfs vfs;
  const auto nothing = [] {};
  fresh_copy();
  std::string store_before;  // as the operation starts
  std::string journal_before;
  {
    const Outcome clean = op.run(
        files,
        [&] {
          store_before = dump(files.store, plain_vfs);
          journal_before = dump(files.journal, plain_vfs);
        },
        nothing);
    ASSERT_FALSE(clean.failed.has_value()) << *clean.failed;
    if (clean.made_mismatch) {
      ASSERT_EQ(clean.made_mismatch(), "");
    }
  }
  const std::string store_after = dump(files.store, plain_vfs);
  const std::string journal_after = dump(files.journal, plain_vfs);
  ASSERT_EQ(store_before != store_after || journal_before != journal_after,
            op.writes);
  std::string store_also = store_before;
  if (op.also) {
    const Files also{.store = dir.file("also.db"),
                     .journal = dir.file("also.journal")};
    op.also(also);
    store_also = dump(also.store, plain_vfs);
  }

  for (const Mode& mode : MODES) {
    SCOPED_TRACE(mode.name);
    std::map<std::string, int> errors;  // kind: count, for the trace
    // The calls of a run without faults, among which the points to run are
    // chosen: a fault at the n-th call changes nothing before it.
    std::int64_t calls = 0;
    if (!service::test::every_fault_point_runs()) {
      fresh_copy();
      static_cast<void>(op.run(
          files, [&] { vfs.arm({.kinds = mode.kinds}); },
          [&] {
            calls = vfs.calls();
            vfs.disarm();
          }));
    }
    std::int64_t n = 1;
    std::int64_t points = 0;
    for (;; ++n) {
      ASSERT_LT(n, 5000) << "the operation never ran out of calls";
      if (!service::test::fault_point_runs(n, calls)) continue;
      ++points;
      fresh_copy();
      const FaultPlan plan{.kinds = mode.kinds,
                           .fail_at = n,
                           .code = mode.code,
                           .persist = mode.persist};
      std::string fault;
      Outcome outcome = op.run(
          files, [&] { vfs.arm(plan); },
          [&] {
            fault = vfs.first_failure();
            vfs.disarm();
          });
      if (fault.empty()) {
        // The n-th call was never made: every call has been failed once.
        EXPECT_FALSE(outcome.failed.has_value()) << *outcome.failed;
        break;
      }
      SCOPED_TRACE(fault);
      const std::string store_now = dump(files.store, plain_vfs);
      const std::string journal_now = dump(files.journal, plain_vfs);
      // What a process that starts after a crash here finds: SQLite reads
      // the WAL again rather than the index the failed call left.
      const std::string store_crashed = crashed(files.store, plain_vfs);
      const std::string journal_crashed = crashed(files.journal, plain_vfs);
      if (outcome.failed) {
        ++errors[std::string(kind_name(outcome.failed->kind))];
        EXPECT_NE(outcome.failed->kind, StoreErrorKind::InvalidArgument)
            << *outcome.failed;
        EXPECT_NE(outcome.failed->kind, StoreErrorKind::Stale)
            << *outcome.failed;
        // A failed call is no damage: "restore it from a backup" would send
        // someone after a store that is whole.
        EXPECT_NE(outcome.failed->kind, StoreErrorKind::Corrupt)
            << *outcome.failed;
        EXPECT_TRUE(store_now == store_before || store_now == store_after ||
                    store_now == store_also)
            << store_now;
        EXPECT_TRUE(journal_now == journal_before ||
                    journal_now == journal_after)
            << journal_now;
        EXPECT_TRUE(store_crashed == store_before ||
                    store_crashed == store_after || store_crashed == store_also)
            << "after a crash: " << store_crashed;
        EXPECT_TRUE(journal_crashed == journal_before ||
                    journal_crashed == journal_after)
            << "after a crash: " << journal_crashed;
      } else {
        // A fault SQLite got over (a lock retried): the whole operation.
        EXPECT_EQ(store_now, store_after);
        EXPECT_EQ(journal_now, journal_after);
        EXPECT_EQ(store_crashed, store_after);
        EXPECT_EQ(journal_crashed, journal_after);
      }
      for (const std::string* path : {&files.store, &files.journal}) {
        EXPECT_EQ(integrity(*path, plain_vfs), "ok\n") << *path;
        EXPECT_EQ(lock_held(*path, plain_vfs), "");
      }
      if (outcome.made_mismatch) {
        EXPECT_EQ(outcome.made_mismatch(), "");
      }
      const bool kept = static_cast<bool>(outcome.kept_mismatch);
      if (kept) {
        EXPECT_EQ(outcome.kept_mismatch(), "");
      }
      outcome = {};
      // Closing the last connection must not move the files either (a kept
      // session's check has written a retry).
      if (!kept) {
        EXPECT_EQ(dump(files.store, plain_vfs), store_now);
        EXPECT_EQ(dump(files.journal, plain_vfs), journal_now);
      }
      if (HasFailure()) return;
    }
    std::string seen;
    for (const auto& [kind, count] : errors) {
      seen += " " + kind + ":" + std::to_string(count);
    }
    std::cout << "[ faults   ] " << op.name << ", " << mode.name << ": "
              << points - 1 << " of " << n - 1 << " faults," << seen << "\n";
  }
}

// Where files offer no shared memory, WAL mode is refused: a store or a
// journal is then not opened for writing, and its file stays as it was.
TEST(FaultVfs, WithoutSharedMemoryNoStoreOrJournalIsOpenedForWriting) {
  TempDir dir;
  const std::string store_path = dir.file("store.db");
  const std::string journal_path = dir.file("store.journal");
  {
    Store store = testing::create_store(store_path);
    testing::whole_run(store, FIRST, run_info(0));
  }
  const std::string store_bytes = testing::read_bytes(store_path);
  FaultVfs vfs;
  vfs.set_shared_memory(false);
  auto existing = Store::open(store_path);
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().kind, StoreErrorKind::Io) << existing.error();
  auto fresh = Store::open(dir.file("new.db"), {.create = true});
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error(),
            (StoreError{
                .kind = StoreErrorKind::Io,
                .message = dir.file("new.db") + ": cannot use WAL mode here"}));
  auto journal = DeliveryJournal::open(journal_path, 0ms);
  ASSERT_FALSE(journal.has_value());
  EXPECT_EQ(
      journal.error(),
      (StoreError{.kind = StoreErrorKind::Io,
                  .message = journal_path + ": cannot use WAL mode here"}));
  EXPECT_EQ(testing::read_bytes(store_path), store_bytes);
}

// "a_whole_run": the operation's name as a test's.
std::string test_name(const ::testing::TestParamInfo<std::size_t>& param) {
  std::string name;
  for (const char c : std::string(operations()[param.param].name)) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
    if (c == ' ') name += '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultLoop,
                         ::testing::Range<std::size_t>(0, operations().size()),
                         test_name);

}  // namespace
}  // namespace service::sync::recipient_store
