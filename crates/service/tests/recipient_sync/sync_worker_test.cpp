// The sync's worker in process, against the fake GitHub on loopback:
// deliveries recorded in the journal as the HTTP side records them, then
// what the store holds once the worker has read the items.
#include "sync/recipient_sync/sync_worker.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "recipient_store/fault_vfs.hpp"
#include "support/fresh_folder.hpp"
#include "support/loopback_only.hpp"
#include "support/served_board.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

namespace service::sync::recipient_sync {
namespace {

namespace fs = std::filesystem;
namespace store = sync::recipient_store;
using std::chrono::milliseconds;
using test::FakeItem;
using test::person;

constexpr std::string_view TOKEN = "gho_w0rkerTESTtoken";
constexpr milliseconds WAIT{10'000};

// Waits while `pending` holds, WAIT at most.
void wait_while(const std::function<bool()>& pending) {
  const auto until = std::chrono::steady_clock::now() + WAIT;
  while (pending() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Holds each answer to a whole read's page, made from the board as it was
// when asked, until the gate opens or `bound` passed: a whole read that
// takes its time while the board changes.
struct PageGate {
  explicit PageGate(milliseconds wait_bound) : bound(wait_bound) {}
  void open() {
    {
      const std::lock_guard lock(mutex);
      opened = true;
    }
    changed.notify_all();
  }
  test::HandlerWrap wrap() {
    return [this](test::FakeHandler board) {
      return
          [this, board](const test::FakeRequest& request, std::size_t index) {
            test::FakeReply reply = board(request, index);
            if (request.kind == test::FakeQuery::Items) {
              ++held;
              std::unique_lock lock(mutex);
              changed.wait_for(lock, bound, [this] { return opened; });
            }
            return reply;
          };
    };
  }
  milliseconds bound;
  std::atomic<int> held{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool opened{false};
};

class SyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::fresh_folder("sync_worker_test_");
    store_path_ = (folder_ / "recipients.db").string();
    ASSERT_TRUE(store::Store::open(store_path_, {.create = true}).has_value());
  }
  void TearDown() override {
    stop_all();
    fs::remove_all(folder_);
  }

  // Stops the worker, then the fake GitHub, as the test's scope ends. What
  // a handler reads of the test was declared before this, so it outlives
  // both; TearDown would come only after the test's locals were gone.
  class [[nodiscard]] Running {
   public:
    explicit Running(SyncWorkerTest& test) : test_(test) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { test_.stop_all(); }

   private:
    SyncWorkerTest& test_;
  };

  // Starts the worker over a board of `items` in pages of `page_size`,
  // answered by `wrap(board)` when given, until the result is destroyed.
  Running start(std::vector<FakeItem> items,
                std::function<void(SyncOptions&)> adjust = {},
                const test::HandlerWrap& wrap = {},
                std::size_t page_size = 100) {
    served_ = std::make_unique<test::ServedBoard>(
        std::move(items), std::string(TOKEN), wrap, page_size);
    board_ = &served_->board();
    options_ = {.github = "octo-org/7",
                .github_endpoint = served_->endpoint(),
                .store = store_path_,
                .gather_delay = milliseconds(20),
                .reconcile = std::chrono::hours(1)};
    if (adjust) adjust(options_);
    restart();
    return Running(*this);
  }
  void stop_all() {
    worker_.reset();
    board_ = nullptr;
    served_.reset();
  }
  void restart() {
    worker_.reset();
    worker_ =
        std::make_unique<SyncWorker>(options_, std::string(TOKEN), metrics_);
    auto started = worker_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    if (!journal_) {
      auto opened =
          store::DeliveryJournal::open(store_path_ + ".deliveries", WAIT);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      journal_.emplace(std::move(*opened));
    }
  }

  void deliver(std::string_view item_id, std::string_view action,
               bool notify = true,
               std::optional<std::string> updated_at = std::nullopt) {
    auto recorded = journal_->record(
        {.delivery_id = "d-" + std::to_string(++deliveries_),
         .item_id = std::string(item_id),
         .action = std::string(action),
         .updated_at = std::move(updated_at),
         .received_at = store::Time(std::chrono::floor<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()))});
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    if (notify && worker_) worker_->notify();
  }

  [[nodiscard]] std::int64_t pending() {
    auto count = journal_->pending_count();
    return count ? *count : -1;
  }

  [[nodiscard]] store::StoreState state() {
    auto opened = store::Store::open(store_path_, {.read_only = true});
    if (!opened) return {};
    auto read = opened->read_state();
    return read ? std::move(*read) : store::StoreState{};
  }
  // The store's recipients as test::render_people gives them.
  [[nodiscard]] std::string held() {
    return test::render_people(state().recipients);
  }

  // Waits until nothing is pending and the store reads `expected`.
  void expect_store(const std::string& expected) {
    const auto until = std::chrono::steady_clock::now() + WAIT;
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
      seen = held();
      if (seen == expected && pending() == 0) return;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "the store holds \"" << seen << "\" with " << pending()
                  << " pending, not \"" << expected << "\"";
  }

  fs::path folder_;
  std::string store_path_;
  SyncOptions options_;
  SyncMetrics metrics_;
  // A gate that the fake's threads may read until TearDown stops them.
  PageGate& make_gate(milliseconds bound) {
    return *gates_.emplace_back(std::make_unique<PageGate>(bound));
  }
  std::vector<std::unique_ptr<PageGate>> gates_;  // outlives served_
  std::unique_ptr<test::ServedBoard> served_;
  test::FakeBoard* board_{nullptr};
  std::unique_ptr<SyncWorker> worker_;
  std::optional<store::DeliveryJournal> journal_;
  int deliveries_{0};
};

TEST_F(SyncWorkerTest, EachActionAsTheBoardTellsIt) {
  const Running running = start({person("ada", "ada#1"), person("bo", "bo#1")});
  // The whole read at start.
  expect_store("ada=ada#1 bo=bo#1");
  EXPECT_EQ(worker_->project_node_id(), "PVT_fake");
  EXPECT_EQ(board_->whole_reads(), 1u);

  const struct {
    std::string_view action;
    std::string_view item;
    std::function<void(test::FakeBoard&)> change;
    std::string expected;
  } steps[] = {
      {"created", "PVTI_cy", [](auto& b) { b.put(person("cy", "cy#1")); },
       "ada=ada#1 bo=bo#1 cy=cy#1"},
      {"edited", "PVTI_ada",
       [](auto& b) { b.put(person("ada", "ada#2", "2026-02-01T00:00:00Z")); },
       "ada=ada#2 bo=bo#1 cy=cy#1"},
      {"archived", "PVTI_bo", [](auto& b) { b.archive("PVTI_bo", true); },
       "ada=ada#2 cy=cy#1"},
      {"restored", "PVTI_bo", [](auto& b) { b.archive("PVTI_bo", false); },
       "ada=ada#2 bo=bo#1 cy=cy#1"},
      {"reordered", "PVTI_cy", [](auto&) {}, "ada=ada#2 bo=bo#1 cy=cy#1"},
      {"converted", "PVTI_cy",
       [](auto& b) { b.put(person("cy", "cy#2", "2026-03-01T00:00:00Z")); },
       "ada=ada#2 bo=bo#1 cy=cy#2"},
      {"deleted", "PVTI_cy", [](auto& b) { b.remove("PVTI_cy"); },
       "ada=ada#2 bo=bo#1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    step.change(*board_);
    deliver(step.item, step.action);
    expect_store(step.expected);
  }
  // The reorder changed no record: no run of it.
  EXPECT_EQ(metrics_.runs_partial.load(), std::size(steps) - 1);
  EXPECT_EQ(metrics_.runs_whole.load(), 1u);
  const SyncStatus status = worker_->status();
  EXPECT_TRUE(status.last_run.has_value());
  EXPECT_TRUE(status.last_reconciliation.has_value());
  EXPECT_FALSE(status.reconciliation_failed);
  EXPECT_FALSE(status.reconciliation_overdue);
}

// Whatever the actions said and in whatever order they came, what the
// read gives is the truth.
TEST_F(SyncWorkerTest, TheReadIsTheTruthWhateverTheActionsSaid) {
  const Running running = start({person("ada", "ada#1")});
  expect_store("ada=ada#1");
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> deliveries;
    std::function<void(test::FakeBoard&)> board;
    std::string expected;
  } cases[] = {
      {"edited before created",
       {{"PVTI_bo", "edited"}, {"PVTI_bo", "created"}},
       [](auto& b) { b.put(person("bo", "bo#2")); },
       "ada=ada#1 bo=bo#2"},
      {"deleted then restored, the item back",
       {{"PVTI_bo", "deleted"}, {"PVTI_bo", "restored"}},
       [](auto&) {},
       "ada=ada#1 bo=bo#2"},
      {"restored, yet gone from the board",
       {{"PVTI_bo", "restored"}},
       [](auto& b) { b.remove("PVTI_bo"); },
       "ada=ada#1"},
      {"deleted, yet still on the board",
       {{"PVTI_ada", "deleted"}},
       [](auto&) {},
       "ada=ada#1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.board(*board_);
    for (const auto& [item, action] : c.deliveries) deliver(item, action);
    expect_store(c.expected);
  }
}

// A record read earlier never replaces one read later, whether a read by id
// or a whole read brings it.
TEST_F(SyncWorkerTest, AnOlderReadNeverReplacesANewerRecord) {
  const Running running =
      start({person("ada", "ada#1", "2026-01-01T00:00:00Z")},
            [](SyncOptions& options) {
              options.reconcile = std::chrono::seconds(1);
            });
  expect_store("ada=ada#1");
  board_->put(person("ada", "ada#3", "2026-03-01T00:00:00Z"));
  deliver("PVTI_ada", "edited");
  expect_store("ada=ada#3");
  // GitHub answers from behind: an older version of the item.
  board_->put(person("ada", "ada#2", "2026-02-01T00:00:00Z"));
  const std::uint64_t whole = metrics_.runs_whole.load();
  deliver("PVTI_ada", "edited");
  expect_store("ada=ada#3");
  for (int i = 0; i < 1000 && metrics_.runs_whole.load() < whole + 1; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GT(metrics_.runs_whole.load(), whole);
  expect_store("ada=ada#3");
}

// The board's handler, answering `kind` queries with HTTP 400 while
// `failing` holds.
test::HandlerWrap failing_on(std::shared_ptr<std::atomic<bool>> failing,
                             test::FakeQuery kind) {
  return [failing, kind](test::FakeHandler board) {
    return [failing, kind, board](const test::FakeRequest& request,
                                  std::size_t index) -> test::FakeReply {
      if (*failing && request.kind == kind) {
        return {400, {}, R"({"message": "Something went wrong"})"};
      }
      return board(request, index);
    };
  };
}

// With GitHub away from the start, the worker starts all the same: told
// to /healthz, deliveries wait in the journal, and once GitHub answers they
// are read, another project's item found no item of this one. The node id
// learnt is kept in the store for the next start.
TEST_F(SyncWorkerTest, StartsWhileGitHubIsAwayAndCatchesUp) {
  auto away = std::make_shared<std::atomic<bool>>(true);
  const Running running =
      start({person("ada", "ada#1"), person("bo", "bo#1")}, {},
            [away](test::FakeHandler board) {
              return [away, board](const test::FakeRequest& request,
                                   std::size_t index) -> test::FakeReply {
                if (*away) return {400, {}, R"({"message": "Bad gateway"})"};
                return board(request, index);
              };
            });
  EXPECT_EQ(worker_->project_node_id(), "");
  wait_while([&] { return !worker_->status().reconciliation_failed; });
  SyncStatus status = worker_->status();
  EXPECT_TRUE(status.reconciliation_failed);
  EXPECT_FALSE(status.last_reconciliation.has_value());
  EXPECT_TRUE(status.no_reconciliation_since.has_value());
  deliver("PVTI_bo", "edited");
  deliver("PVTI_of_another_project", "edited");
  EXPECT_EQ(pending(), 2);
  *away = false;
  expect_store("ada=ada#1 bo=bo#1");
  EXPECT_EQ(worker_->project_node_id(), "PVT_fake");
  status = worker_->status();
  EXPECT_FALSE(status.reconciliation_failed);
  EXPECT_FALSE(status.no_reconciliation_since.has_value());

  *away = true;
  restart();
  EXPECT_EQ(worker_->project_node_id(), "PVT_fake");
}

// GitHub sends no webhooks for a user's project: the log says so at each
// start, the first one's answer kept in the store for the next.
TEST_F(SyncWorkerTest, AUsersProjectIsToldAtStart) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto away = std::make_shared<std::atomic<bool>>(false);
  const auto told = [&] {
    const std::lock_guard lock(*mutex);
    return std::count_if(lines->begin(), lines->end(), [](const auto& line) {
      return line.find("octo-org/7 is a user's project") != std::string::npos &&
             line.find("every 1 h") != std::string::npos;
    });
  };
  const Running running = start(
      {person("ada", "ada#1")},
      [&](SyncOptions& options) {
        options.log = [lines, mutex](LogLevel, std::string_view line) {
          const std::lock_guard lock(*mutex);
          lines->emplace_back(line);
        };
      },
      [away](test::FakeHandler board) {
        return [away, board](const test::FakeRequest& request,
                             std::size_t index) -> test::FakeReply {
          if (*away) return {400, {}, R"({"message": "Bad gateway"})"};
          test::FakeReply reply = board(request, index);
          const std::string owner = R"("repositoryOwner":{)";
          if (const auto at = reply.body.find(owner);
              request.kind == test::FakeQuery::Fields &&
              at != std::string::npos) {
            reply.body.insert(at + owner.size(), R"("__typename":"User",)");
          }
          return reply;
        };
      });
  expect_store("ada=ada#1");
  EXPECT_EQ(told(), 1);
  *away = true;
  restart();
  EXPECT_EQ(told(), 2);
}

// A failed read keeps its deliveries; they are applied once GitHub answers.
TEST_F(SyncWorkerTest, AFailedReadLosesNoDelivery) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  const Running running = start({person("ada", "ada#1")}, {},
                                failing_on(failing, test::FakeQuery::Nodes));
  expect_store("ada=ada#1");
  *failing = true;
  board_->put(person("ada", "ada#2", "2026-02-01T00:00:00Z"));
  deliver("PVTI_ada", "edited");
  wait_while([&] { return metrics_.runs_failed.load() == 0; });
  EXPECT_GE(metrics_.runs_failed.load(), 1u);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(held(), "ada=ada#1");
  *failing = false;
  expect_store("ada=ada#2");
}

// Items GitHub keeps refusing to read by id hold no reconciliation up: what
// a lost webhook missed still comes with the next whole read.
TEST_F(SyncWorkerTest, AFailingBatchHoldsNoReconciliationUp) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  const Running running = start(
      {person("ada", "ada#1")},
      [](SyncOptions& options) { options.reconcile = std::chrono::seconds(1); },
      failing_on(failing, test::FakeQuery::Nodes));
  expect_store("ada=ada#1");
  *failing = true;
  board_->put(person("ada", "ada#2", "2026-02-01T00:00:00Z"));
  deliver("PVTI_ada", "edited");
  board_->put(person("bo", "bo#1"));  // its delivery lost
  expect_store("ada=ada#2 bo=bo#1");
  EXPECT_GE(metrics_.runs_failed.load(), 1u);
}

// A whole read that fails is told to /healthz and tried again; deliveries
// go on being applied meanwhile.
TEST_F(SyncWorkerTest, AFailedReconciliationIsToldAndTriedAgain) {
  auto failing = std::make_shared<std::atomic<bool>>(true);
  const Running running = start({person("ada", "ada#1")}, {},
                                failing_on(failing, test::FakeQuery::Items));
  wait_while([&] { return !worker_->status().reconciliation_failed; });
  EXPECT_TRUE(worker_->status().reconciliation_failed);
  EXPECT_FALSE(worker_->status().last_reconciliation.has_value());
  board_->put(person("bo", "bo#1"));
  deliver("PVTI_bo", "created");
  expect_store("bo=bo#1");
  *failing = false;
  expect_store("ada=ada#1 bo=bo#1");
  // The status is told just after the commit the store shows.
  wait_while([&] { return worker_->status().reconciliation_failed; });
  const SyncStatus status = worker_->status();
  EXPECT_FALSE(status.reconciliation_failed);
  EXPECT_TRUE(status.last_reconciliation.has_value());
  EXPECT_GE(metrics_.runs_failed.load(), 1u);
}

// A whole read in progress holds no delivery up: batches are read and
// applied meanwhile, and its commit keeps what they applied, a deletion
// too, over the older pages it read.
TEST_F(SyncWorkerTest, BatchesGoOnWhileTheBoardIsReadWhole) {
  PageGate gate(WAIT);
  const Running running = start(
      {person("ada", "ada#1"), person("bo", "bo#1"), person("cy", "cy#1")}, {},
      gate.wrap());
  wait_while([&] { return gate.held.load() == 0; });
  ASSERT_EQ(gate.held.load(), 1);  // the whole read at start has its page
  board_->put(person("ada", "ada#2", "2026-02-01T00:00:00Z"));
  deliver("PVTI_ada", "edited");
  ASSERT_TRUE(board_->remove("PVTI_bo"));
  deliver("PVTI_bo", "deleted");
  board_->put(person("dan", "dan#1"));
  deliver("PVTI_dan", "created");
  expect_store("ada=ada#2 dan=dan#1");
  EXPECT_EQ(metrics_.runs_whole.load(), 0u);
  // A batch costs one query and one point once the fields are known.
  EXPECT_EQ(board_->fields_reads(), 2u);  // at start, and the whole read's
  EXPECT_EQ(board_->reads_by_id(), metrics_.runs_partial.load());
  // A point a batch, as the runs record them (the fields read at start
  // belong to none); the whole read's are counted once it is back.
  EXPECT_EQ(metrics_.github_points_spent.load(), metrics_.runs_partial.load());
  gate.open();
  wait_while([&] { return metrics_.runs_whole.load() == 0; });
  EXPECT_EQ(metrics_.runs_whole.load(), 1u);
  expect_store("ada=ada#2 cy=cy#1 dan=dan#1");
  EXPECT_EQ(metrics_.runs_failed.load(), 0u);
}

// A new item a batch found missing while the board was read whole, and the
// whole read found later, is in the store once that read is committed.
TEST_F(SyncWorkerTest, AnItemABatchMissedDuringAWholeReadIsReadAgain) {
  PageGate gate(WAIT);
  const Running running =
      start({person("ada", "ada#1"), person("bo", "bo#1")}, {}, gate.wrap(), 1);
  wait_while([&] { return gate.held.load() == 0; });
  ASSERT_EQ(gate.held.load(), 1);  // the first page of the whole read
  // GitHub answers the new item's read by id from behind: not there yet.
  deliver("PVTI_dan", "created");
  // Found missing, it changed nothing: no run, the delivery settled.
  wait_while([&] { return pending() != 0; });
  ASSERT_EQ(board_->reads_by_id(), 1u);
  ASSERT_EQ(metrics_.runs_partial.load(), 0u);
  // The whole read's later pages have it.
  board_->put(person("dan", "dan#1"));
  gate.open();
  expect_store("ada=ada#1 bo=bo#1 dan=dan#1");
  // Counted just after the commit the store shows.
  wait_while([&] { return metrics_.runs_whole.load() == 0; });
  EXPECT_EQ(metrics_.runs_whole.load(), 1u);
}

// A whole read that comes back is committed while deliveries go on coming:
// a journal that never runs empty holds no reconciliation up.
TEST_F(SyncWorkerTest, AWholeReadIsCommittedWhileDeliveriesKeepComing) {
  PageGate& gate = make_gate(WAIT);
  const test::HandlerWrap slow_reads = [&](test::FakeHandler board) {
    return [board, paged = gate.wrap()(board)](const test::FakeRequest& request,
                                               std::size_t index) {
      // Reads by id slower than the deliveries come, so some are always
      // pending.
      if (request.kind == test::FakeQuery::Nodes) {
        std::this_thread::sleep_for(milliseconds(30));
      }
      return paged(request, index);
    };
  };
  const Running running =
      start({person("ada", "ada#1"), person("bo", "bo#1")}, {}, slow_reads);
  wait_while([&] { return gate.held.load() == 0; });
  ASSERT_EQ(gate.held.load(), 1);
  // Deliveries every 10 ms, for at most two seconds, until it is committed;
  // the whole read comes back once they are flowing.
  const auto feeding = std::chrono::steady_clock::now() + milliseconds(2000);
  int edits = 0;
  while (metrics_.runs_whole.load() == 0 &&
         std::chrono::steady_clock::now() < feeding) {
    board_->put(person("ada", "ada#" + std::to_string(++edits)));
    deliver("PVTI_ada", "edited");
    std::this_thread::sleep_for(milliseconds(10));
    if (edits == 20) gate.open();
  }
  EXPECT_EQ(metrics_.runs_whole.load(), 1u);
  expect_store("ada=ada#" + std::to_string(edits) + " bo=bo#1");
}

// A stop gives a whole read in progress up at its next page, uncommitted
// and not counted as failed; what batches applied meanwhile stays.
TEST_F(SyncWorkerTest, AStopGivesTheWholeReadUpPromptly) {
  PageGate& slow = make_gate(milliseconds(40));
  std::vector<FakeItem> items;
  for (int i = 0; i < 100; ++i) {
    items.push_back(person("p" + std::to_string(i), "d"));
  }
  const Running running =
      start(std::move(items), {}, slow.wrap(), 1);  // 100 pages: 4 s
  board_->put(person("zed", "zed#1"));
  deliver("PVTI_zed", "created");
  expect_store("zed=zed#1");
  const auto asked = std::chrono::steady_clock::now();
  worker_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(1000));
  EXPECT_LT(slow.held.load(), 50);
  EXPECT_EQ(metrics_.runs_whole.load(), 0u);
  EXPECT_EQ(metrics_.runs_failed.load(), 0u);
  EXPECT_EQ(held(), "zed=zed#1");
}

// Nor does it wait out a page GitHub is slow to answer.
TEST_F(SyncWorkerTest, AStopEndsTheWholeReadsRequestInFlight) {
  PageGate stuck(milliseconds(5000));
  const Running running = start({person("ada", "ada#1")}, {}, stuck.wrap());
  wait_while([&] { return stuck.held.load() == 0; });
  ASSERT_EQ(stuck.held.load(), 1);
  const auto asked = std::chrono::steady_clock::now();
  worker_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(2500));
  EXPECT_EQ(metrics_.runs_failed.load(), 0u);
  stuck.open();
}

// A delivery older than the item's update the store holds, such as a
// captured body sent again under new delivery ids, reads nothing; one that
// names no time, or a later one, is read.
TEST_F(SyncWorkerTest, AnOvertakenDeliveryReadsNothing) {
  const Running running =
      start({person("ada", "ada#2", "2026-02-01T00:00:00Z")});
  expect_store("ada=ada#2");
  const std::size_t reads = board_->reads_by_id();
  for (int i = 0; i < 5; ++i) {
    deliver("PVTI_ada", "edited", true, "2026-01-15T00:00:00Z");
  }
  wait_while([&] { return pending() != 0; });
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(board_->reads_by_id(), reads);
  const struct {
    std::string_view name;
    std::optional<std::string> updated_at;
  } read_cases[] = {
      {"the same time", "2026-02-01T00:00:00Z"},
      {"a later time", "2026-03-01T00:00:00Z"},
      {"no time", std::nullopt},
  };
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = board_->reads_by_id();
    deliver("PVTI_ada", "edited", true, c.updated_at);
    wait_while([&] { return pending() != 0; });
    EXPECT_EQ(board_->reads_by_id(), before + 1);
  }
}

// Deliveries of one item that keep coming, each after the gathering delay,
// read it once a gathering window (four delays), not once each.
TEST_F(SyncWorkerTest, AnItemIsReadOnceAGatheringWindow) {
  const Running running = start(
      {person("ada", "ada#1")},
      [](SyncOptions& options) { options.gather_delay = milliseconds(40); });
  expect_store("ada=ada#1");
  const std::size_t reads = board_->reads_by_id();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    deliver("PVTI_ada", "edited");
    std::this_thread::sleep_for(milliseconds(60));
  }
  wait_while([&] { return pending() != 0; });
  const auto windows =
      (std::chrono::steady_clock::now() - began) / (4 * options_.gather_delay);
  EXPECT_EQ(pending(), 0);
  EXPECT_LE(board_->reads_by_id() - reads,
            static_cast<std::size_t>(windows) + 1);
}

// Holds the write lock of the SQLite file at `path` while it lives, as a
// full disk would fail every write to it.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      ADD_FAILURE() << "cannot lock " << path;
    }
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_{nullptr};
};

// Runs `sql` on the SQLite file at `path` from a connection of its own.
void exec_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 10'000) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
}

// The runs the store at `path` holds, counted in SQL.
std::int64_t runs_in(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  std::int64_t runs = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM runs", -1, &count,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    runs = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return runs;
}

// A batch whose run the store fails, at its write lock, its read of the
// items' times, its apply or its commit, is kept for a retry: its delivery
// stays pending and the store as it was, and the retry once the failure is gone
// applies it.
TEST_F(SyncWorkerTest, ARunTheStoreFailsKeepsItsDeliveriesForTheRetry) {
  // Every connection the worker opens goes through it; it fails none until
  // a row arms it.
  store::testing::FaultVfs vfs;
  std::mutex mutex;
  std::vector<std::string> errors;
  // What befalls the store while GitHub is asked for the items: after the
  // worker read their times to choose what to read, before its run.
  enum At { Nothing, TimesAway, DiskFull };
  auto at_read = std::make_shared<std::atomic<At>>(Nothing);
  const std::string store = store_path_;
  const Running running = start(
      {person("ada", "ada#1")},
      [&](SyncOptions& options) {
        options.wait_lock = milliseconds(20);
        options.log = [&](LogLevel level, std::string_view line) {
          if (level != LogLevel::Error) return;
          const std::lock_guard lock(mutex);
          errors.emplace_back(line);
        };
      },
      [at_read, store, &vfs](test::FakeHandler board) {
        return [at_read, store, &vfs, board](const test::FakeRequest& request,
                                             std::size_t index) {
          if (request.kind == test::FakeQuery::Nodes) {
            const At at = at_read->exchange(Nothing);
            if (at == TimesAway) {
              exec_sql(store,
                       "ALTER TABLE item_times RENAME TO item_times_away");
            } else if (at == DiskFull) {
              // The run's changes reach the disk only at its commit: the
              // first write from now on.
              vfs.arm({.kinds = store::testing::FAULT_WRITE,
                       .fail_at = 1,
                       .code = SQLITE_FULL,
                       .persist = true});
            }
          }
          return board(request, index);
        };
      });
  expect_store("ada=ada#1");
  // Each row's failure lasts while what it makes lives.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(const std::string& path)> fail;
    const char* logged;  // in the error the worker logs
  };
  const Case cases[] = {
      {"another writer holds the store past the wait",
       [](const std::string& path) { return std::make_shared<HeldLock>(path); },
       "(begin a transaction): database is locked; kept for a retry"},
      {"the items' times cannot be read in the run",
       [&at_read](const std::string& path) {
         *at_read = TimesAway;
         return std::shared_ptr<void>(nullptr, [path](void*) {
           exec_sql(path, "ALTER TABLE item_times_away RENAME TO item_times");
         });
       },
       "(read item times): no such table: item_times; kept for a retry"},
      {"the items' times cannot be read to choose what to read",
       [](const std::string& path) {
         exec_sql(path, "ALTER TABLE item_times RENAME TO item_times_away");
         return std::shared_ptr<void>(nullptr, [path](void*) {
           exec_sql(path, "ALTER TABLE item_times_away RENAME TO item_times");
         });
       },
       "(read item times): no such table: item_times"},
      {"the store refuses the run's records",
       [](const std::string& path) {
         exec_sql(path,
                  "CREATE TRIGGER refused BEFORE INSERT ON versions BEGIN "
                  "SELECT RAISE(ABORT, 'refused by the test'); END");
         return std::shared_ptr<void>(nullptr, [path](void*) {
           exec_sql(path, "DROP TRIGGER refused");
         });
       },
       "(add a version): refused by the test; kept for a retry"},
      {"the commit finds the disk full",
       [&at_read, &vfs](const std::string&) {
         *at_read = DiskFull;
         return std::shared_ptr<void>(nullptr, [&vfs](void*) { vfs.disarm(); });
       },
       "nothing was applied (commit); kept for a retry"},
  };
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = "ada=ada#" + std::to_string(version);
    const std::string after = "ada=ada#" + std::to_string(++version);
    const std::int64_t runs = runs_in(store_path_);
    {
      const std::lock_guard lock(mutex);
      errors.clear();
    }
    {
      const std::shared_ptr<void> failing = c.fail(store_path_);
      board_->put(person("ada", after.substr(4),
                         "2026-02-0" + std::to_string(version) + "T00:00:00Z"));
      deliver("PVTI_ada", "edited");
      wait_while([&] {
        const std::lock_guard lock(mutex);
        return errors.empty();
      });
      {
        const std::lock_guard lock(mutex);
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.front().find(c.logged), std::string::npos)
            << errors.front();
      }
      // Far less than the first backoff: no retry has come yet. The store
      // is read in SQL: a store without its item times is not opened.
      EXPECT_EQ(pending(), 1);
      EXPECT_EQ(runs_in(store_path_), runs);
    }
    EXPECT_EQ(held(), before);
    expect_store(after);
    EXPECT_EQ(runs_in(store_path_), runs + 1);
  }
}

// A batch applied whose deliveries the journal cannot settle is not read
// again at once, and a read that changed nothing records no run.
TEST_F(SyncWorkerTest, AJournalThatCannotSettleIsTriedAfterABackoff) {
  const Running running =
      start({person("ada", "ada#1")},
            [](SyncOptions& options) { options.wait_lock = milliseconds(20); });
  expect_store("ada=ada#1");
  const std::int64_t runs = state().last_run;
  const std::size_t reads = board_->reads_by_id();
  board_->put(person("ada", "ada#2", "2026-02-01T00:00:00Z"));
  deliver("PVTI_ada", "edited", false);
  {
    const HeldLock full(store_path_ + ".deliveries");
    worker_->notify();
    wait_while([&] { return held() != "ada=ada#2"; });
    // Far less than the first backoff, many gathering delays.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(board_->reads_by_id(), reads + 1);
    EXPECT_EQ(pending(), 1);
  }
  expect_store("ada=ada#2");
  // The read after the backoff found the item as it was: no run of it.
  EXPECT_EQ(state().last_run, runs + 1);
  EXPECT_EQ(board_->reads_by_id(), reads + 2);
}

// Nor a batch's read GitHub is slow to answer: its items stay pending.
TEST_F(SyncWorkerTest, AStopEndsABatchsRequestInFlight) {
  // Shared with the fake's threads, which may outlive the test's body.
  auto hang = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<int>>(0);
  const Running running = start(
      {person("ada", "ada#1")}, {}, [hang, held](test::FakeHandler board) {
        return [hang, held, board](const test::FakeRequest& request,
                                   std::size_t index) {
          if (*hang && request.kind == test::FakeQuery::Nodes) {
            ++*held;
            for (int i = 0; i < 500 && *hang; ++i) {
              std::this_thread::sleep_for(milliseconds(10));
            }
          }
          return board(request, index);
        };
      });
  expect_store("ada=ada#1");
  *hang = true;
  deliver("PVTI_ada", "edited");
  wait_while([&] { return held->load() == 0; });
  ASSERT_EQ(held->load(), 1);
  const auto asked = std::chrono::steady_clock::now();
  worker_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(2500));
  EXPECT_EQ(pending(), 1);
  *hang = false;
}

// Deliveries recorded while the worker was down are read at its next start;
// a store whose whole read is recent is not read whole again.
TEST_F(SyncWorkerTest, WhatTheJournalHeldIsReadAfterARestart) {
  const Running running = start({person("ada", "ada#1")});
  expect_store("ada=ada#1");
  worker_->stop();
  worker_.reset();
  board_->put(person("bo", "bo#1"));
  deliver("PVTI_bo", "created", false);
  restart();
  // Its last run is known before it runs again.
  EXPECT_TRUE(worker_->status().last_run.has_value());
  expect_store("ada=ada#1 bo=bo#1");
  EXPECT_EQ(board_->whole_reads(), 1u);
}

TEST_F(SyncWorkerTest, OnChangeGetsEachRunsDocument) {
  std::mutex mutex;
  std::vector<std::string> seen;
  const Running running =
      start({person("ada", "ada#1")}, [&](SyncOptions& options) {
        options.on_change = [&](std::int64_t, std::string document) {
          const auto parsed = nlohmann::json::parse(document, nullptr, false);
          const std::lock_guard lock(mutex);
          seen.push_back(parsed.is_discarded()
                             ? "not JSON"
                             : parsed["changes"]["new_recipients"].dump() +
                                   " of " +
                                   std::to_string(parsed["recipients"].size()));
        };
      });
  expect_store("ada=ada#1");
  board_->put(person("bo", "bo#1"));
  deliver("PVTI_bo", "created");
  expect_store("ada=ada#1 bo=bo#1");
  wait_while([&] {
    const std::lock_guard lock(mutex);
    return seen.size() < 2;
  });
  worker_->stop();
  // The whole read's document has ada new, the batch's bo; each holds every
  // recipient, as a run's document does.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"[\"ada\"] of 1", "[\"bo\"] of 2"}));
}

// What the metrics say was spent and read is what the runs recorded.
TEST_F(SyncWorkerTest, TheMetricsCountWhatTheRunsCounted) {
  const Running running = start({person("ada", "ada#1"), person("bo", "bo#1")});
  expect_store("ada=ada#1 bo=bo#1");
  board_->put(person("cy", "cy#1"));
  deliver("PVTI_cy", "created");
  expect_store("ada=ada#1 bo=bo#1 cy=cy#1");
  worker_->stop();
  auto opened = store::Store::open(store_path_, {.read_only = true});
  ASSERT_TRUE(opened.has_value());
  auto runs = opened->runs();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 2u);
  std::int64_t points = 0;
  std::int64_t items = 0;
  for (const store::RunRecord& run : *runs) {
    points += run.github_points.value_or(0);
    items += run.items_read;
  }
  EXPECT_EQ(static_cast<std::int64_t>(metrics_.github_points_spent.load()),
            points);
  EXPECT_EQ(static_cast<std::int64_t>(metrics_.items_read.load()), items);
}

}  // namespace
}  // namespace service::sync::recipient_sync
