// `recipient-ingest serve` end to end: the built tool started as a child
// process, signed deliveries posted to it on loopback, the fake GitHub of
// the tests answering its reads; then what its store holds, what its admin
// address and --on-change give, and how it stops, restarts and survives
// being killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_client.hpp"
#include "serve_process.hpp"
#include "support/fault_points.hpp"
#include "support/served_board.hpp"
#include "support/sqlite_header.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

extern char** environ;

namespace service::tools {
namespace {

namespace fs = std::filesystem;
namespace store = sync::recipient_store;
using std::chrono::milliseconds;
using test::FakeItem;
using test::person;
using test::render_people;
using testing::item_event_body;
using testing::post_delivery;
using testing::read_file;
using testing::ServeProcess;

// Given both to the fake board and, as GH_TOKEN, to the child; tests then look for it in the log
// and in the command's environment, where it must not appear.
constexpr std::string_view TOKEN = "gho_e2eSERVEtoken";
constexpr std::string_view SECRET = "It's a Secret to Everybody";
constexpr std::string_view PROJECT = "PVT_fake";  // the fake board's id
// A deadline for polling, not a pause: the loops end as soon as their condition holds. It must
// stay below the 30 s gather delay of the restart test, which relies on that.
constexpr milliseconds WAIT{10'000};

// `prefix` and `n`; built apart, since g++ 12 warns falsely (-Wrestrict) on
// numbered("text", n).
std::string numbered(std::string_view prefix, long n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// The ids of the deliveries the journal at `path` holds as applied.
std::set<std::string> settled_deliveries(const std::string& path) {
  std::set<std::string> ids;
  // A journal that cannot be opened or queried gives an empty set, which fails the caller's check
  // for each accepted id. Closing or finalizing a null handle does nothing, so the cleanup needs
  // no checks.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(
            db, "SELECT delivery_id FROM deliveries WHERE settled = 1", -1,
            &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        ids.insert(
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ids;
}

// PRAGMA integrity_check's first answer for the SQLite file at `path`.
std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  // Also the answer if the query fails, so a caller comparing with ok cannot take a failure for a
  // sound file.
  std::string answer = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

class ServeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    folder_ =
        fs::temp_directory_path() / ("serve_e2e_" + std::to_string(::getpid()) +
                                     "_" + std::to_string(counter++));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    secret_file_ = testing::write_secret_file(folder_, SECRET);
    store_ = (folder_ / "recipients.db").string();
  }
  void TearDown() override {
    serve_.reset();
    served_.reset();
    fs::remove_all(folder_);
  }

  // Must come before start, which takes the endpoint from served_. board_ points into served_ and
  // lets a test change the board while the child runs.
  void board(std::vector<FakeItem> items) {
    served_ = std::make_unique<test::ServedBoard>(std::move(items),
                                                  std::string(TOKEN));
    board_ = &served_->board();
  }

  ::testing::AssertionResult start(std::string gather_delay = "0.02",
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--github",
                                          "octo-org/7",
                                          "--github-endpoint",
                                          served_->endpoint(),
                                          "--store",
                                          store_,
                                          "--webhook-secret-file",
                                          secret_file_.string(),
                                          "--listen",
                                          "127.0.0.1:0",
                                          "--admin-listen",
                                          "127.0.0.1:0",
                                          "--gather-delay",
                                          gather_delay,
                                          "--timeout",
                                          "2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    serve_ = std::make_unique<ServeProcess>(TOKEN);
    return serve_->start(arguments, folder_ / "serve.log");
  }

  int post(std::string_view delivery_id, std::string_view item,
           std::string_view action, std::string_view secret = SECRET,
           std::string_view project = PROJECT,
           std::string_view event = "projects_v2_item") {
    auto answer = post_delivery(serve_->webhook_port(), secret, delivery_id,
                                event, item_event_body(project, item, action));
    return answer ? answer->status : -1;
  }

  // Opens the store beside the running child, read-only since the child is its writer. Failing to
  // open or read gives an empty list, which pollers treat as not there yet.
  [[nodiscard]] std::vector<store::Recipient> recipients() {
    auto opened = store::Store::open(store_, {.read_only = true});
    if (!opened) return {};
    auto state = opened->read_state();
    return state ? std::move(state->recipients)
                 : std::vector<store::Recipient>{};
  }

  // The -1 on failure differs from 0, so a journal that cannot be read is not taken for one with
  // nothing left to do.
  [[nodiscard]] std::int64_t pending() {
    auto journal = store::DeliveryJournal::open(store_ + ".deliveries",
                                                milliseconds(5000));
    if (!journal) return -1;
    auto count = journal->pending_count();
    return count ? *count : -1;
  }

  // Waits until nothing is pending and the store reads `expected`.
  ::testing::AssertionResult store_reads(const std::string& expected) {
    const auto until = std::chrono::steady_clock::now() + WAIT;
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
      seen = render_people(recipients());
      // The text alone is not enough: where a delivery should change nothing, the store reads as
      // expected even before the delivery is handled.
      if (seen == expected && pending() == 0) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return ::testing::AssertionFailure()
           << "the store holds \"" << seen << "\" with " << pending()
           << " pending, not \"" << expected << "\"\n"
           << serve_->log();
  }

  fs::path folder_;
  fs::path secret_file_;
  std::string store_;
  std::unique_ptr<test::ServedBoard> served_;
  test::FakeBoard* board_{nullptr};
  std::unique_ptr<ServeProcess> serve_;
};

// Each kind of delivery, in order on one server: its answer, and what the
// store holds after it.
TEST_F(ServeEndToEnd, EachDeliveryAndItsEffect) {
  board({person("ada", "ada#1"), person("bo", "bo#1")});
  ASSERT_TRUE(start());
  ASSERT_TRUE(store_reads("ada=ada#1 bo=bo#1"));  // read whole at start
  // Rows build on one another, so their order matters. The refused d8 puts bo#9 on the board while
  // the store goes on holding bo#1, and only d11 brings bo#9 in. In between, d2 comes again but
  // names bo, so a read made for it would show as bo#9.
  const struct {
    std::string_view name;
    std::function<void(test::FakeBoard&)> change;  // on GitHub, first
    std::string_view id;
    std::string_view item;
    std::string_view action;
    std::string_view secret;
    std::string_view project;
    int status;
    std::string expected;
  } steps[] = {
      {"created", [](auto& b) { b.put(person("cy", "cy#1")); }, "d1", "PVTI_cy",
       "created", SECRET, PROJECT, 202, "ada=ada#1 bo=bo#1 cy=cy#1"},
      {"edited", [](auto& b) { b.put(person("ada", "ada#2", 10)); }, "d2",
       "PVTI_ada", "edited", SECRET, PROJECT, 202, "ada=ada#2 bo=bo#1 cy=cy#1"},
      {"archived", [](auto& b) { b.archive("PVTI_bo", true); }, "d3", "PVTI_bo",
       "archived", SECRET, PROJECT, 202, "ada=ada#2 cy=cy#1"},
      {"restored", [](auto& b) { b.archive("PVTI_bo", false); }, "d4",
       "PVTI_bo", "restored", SECRET, PROJECT, 202,
       "ada=ada#2 bo=bo#1 cy=cy#1"},
      {"converted", [](auto& b) { b.put(person("cy", "cy#2", 20)); }, "d5",
       "PVTI_cy", "converted", SECRET, PROJECT, 202,
       "ada=ada#2 bo=bo#1 cy=cy#2"},
      {"reordered", [](auto&) {}, "d6", "PVTI_cy", "reordered", SECRET, PROJECT,
       202, "ada=ada#2 bo=bo#1 cy=cy#2"},
      {"deleted", [](auto& b) { b.remove("PVTI_cy"); }, "d7", "PVTI_cy",
       "deleted", SECRET, PROJECT, 202, "ada=ada#2 bo=bo#1"},
      // Refused or ignored: the board changes, the store does not.
      {"a wrong signature", [](auto& b) { b.put(person("bo", "bo#9", 30)); },
       "d8", "PVTI_bo", "edited", "not the secret", PROJECT, 401,
       "ada=ada#2 bo=bo#1"},
      {"no signature", [](auto&) {}, "d9", "PVTI_bo", "edited", "", PROJECT,
       401, "ada=ada#2 bo=bo#1"},
      {"another project", [](auto&) {}, "d10", "PVTI_bo", "edited", SECRET,
       "PVT_another", 204, "ada=ada#2 bo=bo#1"},
      {"a delivery id again", [](auto&) {}, "d2", "PVTI_bo", "edited", SECRET,
       PROJECT, 202, "ada=ada#2 bo=bo#1"},
      {"the same change, a new delivery", [](auto&) {}, "d11", "PVTI_bo",
       "edited", SECRET, PROJECT, 202, "ada=ada#2 bo=bo#9"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*board_);
    const std::size_t reads = board_->reads_by_id();
    EXPECT_EQ(post(step.id, step.item, step.action, step.secret, step.project),
              step.status);
    // A repeated id is answered 202 like a new one, so the status does not show that nothing was
    // read; the counter does. The 150 ms are well past the gather delay of 20 ms.
    if (step.status != 202 || step.name == "a delivery id again") {
      // Given the time a read would take, none came.
      std::this_thread::sleep_for(milliseconds(150));
      EXPECT_EQ(board_->reads_by_id(), reads);
    }
    EXPECT_TRUE(store_reads(step.expected));
  }
  const std::string log = serve_->log();
  EXPECT_EQ(log.find(TOKEN), std::string::npos);
  EXPECT_EQ(log.find(SECRET), std::string::npos);
  EXPECT_EQ(serve_->terminate(), 0);
}

// GitHub's form-encoded deliveries, and payloads without the project's id:
// the item is read by its id and kept only when it is the project's.
TEST_F(ServeEndToEnd, FormDeliveriesAndPayloadsWithoutTheProject) {
  board({person("ada", "ada#1")});
  ASSERT_TRUE(start());
  ASSERT_TRUE(store_reads("ada=ada#1"));
  const auto form = [&](std::string_view id, std::string_view event,
                        std::string_view json) {
    const auto answer = post_delivery(serve_->webhook_port(), SECRET, id, event,
                                      testing::form_payload(json), "/webhook",
                                      testing::FORM_TYPE);
    return answer ? answer->status : -1;
  };
  EXPECT_EQ(form("f1", "ping", R"({"zen":"Design for failure."})"), 200);
  board_->put(person("bo", "bo#1"));
  EXPECT_EQ(form("f2", "projects_v2_item",
                 item_event_body(PROJECT, "PVTI_bo", "created")),
            202);
  EXPECT_TRUE(store_reads("ada=ada#1 bo=bo#1"));

  board_->put(person("ada", "ada#2", 10));
  EXPECT_EQ(post("n1", "PVTI_ada", "edited", SECRET, ""), 202);
  EXPECT_TRUE(store_reads("ada=ada#2 bo=bo#1"));
  board_->put_elsewhere(person("zed", "zed#1"));
  const std::size_t reads = board_->reads_by_id();
  EXPECT_EQ(post("n2", "PVTI_zed", "created", SECRET, ""), 202);
  EXPECT_TRUE(store_reads("ada=ada#2 bo=bo#1"));
  EXPECT_GT(board_->reads_by_id(), reads);  // read, then left out
  EXPECT_EQ(serve_->terminate(), 0);
}

// The admin address answers the names --admin-host gives, and no other.
TEST_F(ServeEndToEnd, TheAdminAddressAnswersTheNamesGiven) {
  board({person("ada", "ada#1")});
  ASSERT_TRUE(start("0.02", {"--admin-host", "serve.internal"}));
  for (const auto& [host, status] :
       {std::pair{"serve.internal:8081", 200}, std::pair{"localhost", 200},
        std::pair{"rebound.example", 403}}) {
    SCOPED_TRACE(host);
    auto connection = testing::HttpConnection::open(serve_->admin_port());
    ASSERT_TRUE(connection) << connection.error();
    const auto answer =
        connection->exchange(std::string("GET /metrics HTTP/1.1\r\nHost: ") +
                             host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, status);
  }
  EXPECT_EQ(serve_->terminate(), 0);
}

// Events in any order: the read is the truth.
TEST_F(ServeEndToEnd, EventsOutOfOrder) {
  board({person("ada", "ada#1")});
  ASSERT_TRUE(start());
  ASSERT_TRUE(store_reads("ada=ada#1"));
  // The board already holds bo#2 when edited arrives ahead of created, for an item the store does
  // not know; both must lead to the same row.
  board_->put(person("bo", "bo#2", 5));
  EXPECT_EQ(post("e1", "PVTI_bo", "edited"), 202);
  EXPECT_EQ(post("e2", "PVTI_bo", "created"), 202);
  EXPECT_TRUE(store_reads("ada=ada#1 bo=bo#2"));
  // Deleted, then restored: the restored item is read back.
  board_->archive("PVTI_bo", true);
  EXPECT_EQ(post("e3", "PVTI_bo", "deleted"), 202);
  EXPECT_TRUE(store_reads("ada=ada#1"));
  board_->archive("PVTI_bo", false);
  EXPECT_EQ(post("e4", "PVTI_bo", "restored"), 202);
  EXPECT_TRUE(store_reads("ada=ada#1 bo=bo#2"));
  EXPECT_EQ(serve_->terminate(), 0);
}

// 1,000 deliveries for 300 items, from four senders at once, become a few
// reads of 100 at the fake GitHub.
TEST_F(ServeEndToEnd, ABurstBecomesAFewReads) {
  std::vector<FakeItem> items;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    items.push_back(
        person(std::string("p").append(n), std::string("d").append(n)));
  }
  board(items);
  // The 2 s delay gives the 1,000 posts time to arrive before the gathered ids are read, so that
  // repeated ids fall together.
  ASSERT_TRUE(start("2"));
  const auto until = std::chrono::steady_clock::now() + WAIT;
  while (recipients().size() < 300 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(recipients().size(), 300u);
  const std::size_t before = board_->reads_by_id();
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  const auto burst_began = std::chrono::steady_clock::now();
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // One kept-alive connection each, as GitHub's senders keep theirs.
      auto connection = testing::HttpConnection::open(serve_->webhook_port());
      if (!connection) return;
      std::minstd_rand random(static_cast<unsigned>(t + 1));
      for (int i = t; i < 1000; i += 4) {
        // The threads take every fourth number, 250 each: thread 1 sends 1, 5, 9 and so on.
        // Numbers below 300 name each item once, so all 300 are touched; the other 700 repeat some
        // at random.
        const int item = i < 300 ? i : static_cast<int>(random() % 300);
        auto answer = connection->exchange(testing::delivery_request(
            "/webhook", SECRET, numbered("b", i), "projects_v2_item",
            item_event_body(PROJECT, numbered("PVTI_p", item), "edited")));
        if (answer && answer->status == 202) ++accepted;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  const auto burst = std::chrono::steady_clock::now() - burst_began;
  EXPECT_EQ(accepted.load(), 1000);
  const auto drained = std::chrono::steady_clock::now() + WAIT;
  while (pending() != 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(pending(), 0);
  const std::size_t reads = board_->reads_by_id() - before;
  // 300 different ids at 100 a read need at least 3 reads. A fourth is allowed in case the burst
  // outlasts the gather delay, which is why the message gives its length.
  EXPECT_GE(reads, 3u);
  EXPECT_LE(reads, 4u)
      << "the burst took "
      << std::chrono::duration_cast<milliseconds>(burst).count() << " ms";
  // A failed check above does not stop the test, so the divisor is kept from being 0.
  EXPECT_LE(board_->ids_read() / std::max<std::size_t>(reads, 1), 100u);
  EXPECT_EQ(serve_->terminate(), 0);
}

// Each run's changes reach a consumer that polls /changes and the
// --on-change command, the latter without the token or systemd's folder of
// credentials in its environment.
TEST_F(ServeEndToEnd, TheChangeFeedAndOnChange) {
  board({person("ada", "ada#1")});
  const fs::path documents = folder_ / "documents";
  fs::create_directories(documents);
  ASSERT_TRUE(start(
      "0.02",
      {"--on-change", "cat > \"$(mktemp -p " + documents.string() +
                          ")\"; env > " + (folder_ / "env.txt").string()}));
  ASSERT_TRUE(store_reads("ada=ada#1"));
  board_->put(person("bo", "bo#1"));
  EXPECT_EQ(post("c1", "PVTI_bo", "created"), 202);
  ASSERT_TRUE(store_reads("ada=ada#1 bo=bo#1"));

  auto answer = testing::http_get(serve_->admin_port(), "/changes?since=1");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200);
  const auto feed = nlohmann::json::parse(answer->body, nullptr, false);
  ASSERT_FALSE(feed.is_discarded()) << answer->body;
  ASSERT_EQ(feed["changes"].size(), 1u) << answer->body;
  EXPECT_EQ(feed["changes"][0]["key"], "bo") << answer->body;
  // Personal data is never served on the webhook's address.
  answer = testing::http_get(serve_->webhook_port(), "/changes?since=0");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 404);

  const auto until = std::chrono::steady_clock::now() + WAIT;
  std::vector<std::string> seen;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
    seen.clear();
    for (const auto& entry : fs::directory_iterator(documents)) {
      const auto document =
          nlohmann::json::parse(read_file(entry.path()), nullptr, false);
      if (document.is_discarded()) continue;
      seen.push_back(document["changes"]["new_recipients"].dump());
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"[\"ada\"]", "[\"bo\"]"}));
  EXPECT_EQ(serve_->terminate(), 0);
  const std::string environment = read_file(folder_ / "env.txt");
  EXPECT_EQ(environment.find(TOKEN), std::string::npos);
  EXPECT_EQ(environment.find("CREDENTIALS_DIRECTORY"), std::string::npos);
}

// The documents of one folder, parsed, once `count` are there (WAIT at
// most).
std::vector<nlohmann::json> documents_in(const fs::path& folder,
                                         std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + WAIT;
  std::vector<nlohmann::json> seen;
  while (seen.size() < count && std::chrono::steady_clock::now() < until) {
    seen.clear();
    for (const auto& entry : fs::directory_iterator(folder)) {
      auto document =
          nlohmann::json::parse(read_file(entry.path()), nullptr, false);
      if (!document.is_discarded()) seen.push_back(std::move(document));
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return seen;
}

// Runs --on-change never took (here: made while serve ran without it) come
// at its next start as one document of their changes, marked catch_up.
TEST_F(ServeEndToEnd, OnChangeCatchesUpWithRunsItMissed) {
  board({person("ada", "ada#1")});
  const auto on_change = [&](const fs::path& folder) {
    fs::create_directories(folder);
    return std::vector<std::string>{
        "--on-change", "cat > \"$(mktemp -p " + folder.string() + ")\""};
  };
  const auto handed = [&] {
    auto opened = store::Store::open(store_, {.read_only = true});
    if (!opened) return std::string("-");
    auto value = opened->meta("on_change_run");
    return value && *value ? **value : std::string("-");
  };
  ASSERT_TRUE(start("0.02", on_change(folder_ / "first")));
  ASSERT_TRUE(store_reads("ada=ada#1"));
  ASSERT_EQ(documents_in(folder_ / "first", 1).size(), 1u);
  for (int i = 0; i < 1000 && handed() != "1"; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(handed(), "1");
  EXPECT_EQ(serve_->terminate(), 0);

  ASSERT_TRUE(start());
  board_->put(person("bo", "bo#1"));
  EXPECT_EQ(post("m1", "PVTI_bo", "created"), 202);
  ASSERT_TRUE(store_reads("ada=ada#1 bo=bo#1"));
  board_->put(person("ada", "ada#2", "2026-02-01T00:00:00Z"));
  EXPECT_EQ(post("m2", "PVTI_ada", "edited"), 202);
  ASSERT_TRUE(store_reads("ada=ada#2 bo=bo#1"));
  EXPECT_EQ(serve_->terminate(), 0);

  ASSERT_TRUE(start("0.02", on_change(folder_ / "again")));
  const std::vector<nlohmann::json> seen = documents_in(folder_ / "again", 1);
  ASSERT_EQ(seen.size(), 1u);
  const nlohmann::json& document = seen.front();
  EXPECT_EQ(document.value("catch_up", false), true) << document.dump();
  EXPECT_EQ(document["changes"]["new_recipients"], nlohmann::json({"bo"}))
      << document.dump();
  EXPECT_EQ(document["changes"]["changed_recipients"], nlohmann::json({"ada"}))
      << document.dump();
  EXPECT_EQ(document["recipients"].size(), 2u);
  for (int i = 0; i < 1000 && handed() != "3"; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(handed(), "3");
  EXPECT_EQ(serve_->terminate(), 0);
  // The first document, of the first start's run, has no mark.
  EXPECT_FALSE(documents_in(folder_ / "first", 1).front().contains("catch_up"));
}

// The admin address's /metrics in Prometheus's text format, its delivery
// counter moved by a delivery; the webhook's address does not serve it.
TEST_F(ServeEndToEnd, MetricsOnTheAdminAddress) {
  board({person("ada", "ada#1")});
  ASSERT_TRUE(start());
  ASSERT_TRUE(store_reads("ada=ada#1"));
  const std::regex accepted_line(
      R"((?:^|\n)recipient_ingest_deliveries_total\{result="accepted"\} ([0-9]+)\n)");
  const auto accepted = [&]() -> long {
    auto answer = testing::http_get(serve_->admin_port(), "/metrics");
    if (!answer || answer->status != 200) return -1;
    std::smatch match;
    if (!std::regex_search(answer->body, match, accepted_line)) return -2;
    return std::stol(match[1].str());
  };
  auto answer = testing::http_get(serve_->admin_port(), "/metrics");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200);
  const std::string& body = answer->body;
  EXPECT_NE(body.find("\n# TYPE recipient_ingest_deliveries_total counter\n"),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.starts_with("# HELP recipient_ingest_deliveries_total "))
      << body;
  // Every line is a comment or a sample of one of our names.
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("# HELP recipient_ingest_") ||
                line.starts_with("# TYPE recipient_ingest_") ||
                line.starts_with("recipient_ingest_"))
        << line;
  }
  const long before = accepted();
  ASSERT_GE(before, 0) << body;
  board_->put(person("bo", "bo#1"));
  EXPECT_EQ(post("m1", "PVTI_bo", "created"), 202);
  EXPECT_EQ(accepted(), before + 1);
  answer = testing::http_get(serve_->webhook_port(), "/metrics");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(serve_->terminate(), 0);
}

// SIGTERM ends it with 0; deliveries accepted but not yet read are read
// after the restart, and the restart reads no whole board again.
TEST_F(ServeEndToEnd, SigtermThenRestartLosesNothing) {
  board({person("ada", "ada#1")});
  // 30 s is longer than this part of the test should take, so s1 is still unread at SIGTERM.
  // terminate gives up after 10 s, so its 0 also shows that serve does not wait the delay out.
  ASSERT_TRUE(start("30"));
  const auto until = std::chrono::steady_clock::now() + WAIT;
  while (recipients().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  board_->put(person("bo", "bo#1"));
  EXPECT_EQ(post("s1", "PVTI_bo", "created"), 202);
  EXPECT_EQ(serve_->terminate(), 0);
  EXPECT_EQ(render_people(recipients()), "ada=ada#1");
  // The delivery is in the journal while bo is not yet in the store, so the next start has to take
  // it from there.
  EXPECT_EQ(pending(), 1);
  ASSERT_TRUE(start());
  EXPECT_TRUE(store_reads("ada=ada#1 bo=bo#1"));
  // The fake board lives on across both children, so this counts the whole reads of both: 1 means
  // that only the first start made one.
  EXPECT_EQ(board_->whole_reads(), 1u);
  EXPECT_EQ(serve_->terminate(), 0);
}

// With nothing answering at GitHub's address it listens all the same,
// records deliveries, tells /healthz and the log that no reconciliation
// came yet, and stops on SIGTERM at once.
TEST_F(ServeEndToEnd, StartsAndStopsWhileGitHubIsAway) {
  board({});
  std::vector<std::string> arguments = {
      "--github", "octo-org/7",  "--github-endpoint",     "http://127.0.0.1:9",
      "--store",  store_,        "--webhook-secret-file", secret_file_.string(),
      "--listen", "127.0.0.1:0", "--admin-listen",        "127.0.0.1:0"};
  serve_ = std::make_unique<ServeProcess>(TOKEN);
  ASSERT_TRUE(serve_->start(arguments, folder_ / "serve.log"));
  EXPECT_EQ(post("a1", "PVTI_ada", "created"), 202);
  EXPECT_EQ(pending(), 1);
  auto health = testing::http_get(serve_->admin_port(), "/healthz");
  ASSERT_TRUE(health.has_value()) << health.error();
  const auto document = nlohmann::json::parse(health->body, nullptr, false);
  ASSERT_TRUE(document.is_object()) << health->body;
  EXPECT_TRUE(document["last_reconciliation"].is_null()) << health->body;
  EXPECT_TRUE(document["no_reconciliation_since"].is_string()) << health->body;
  EXPECT_EQ(serve_->terminate(), 0);
  EXPECT_NE(serve_->log().find("no reconciliation yet"), std::string::npos)
      << serve_->log();
  EXPECT_EQ(pending(), 1);
}

// GitHub refusing the token is no outage: once it answers so, serve ends
// with 2 and the reason, as for a bad option.
TEST_F(ServeEndToEnd, ARefusedTokenEndsItOnceGitHubSaysSo) {
  served_ = std::make_unique<test::ServedBoard>(
      std::vector<FakeItem>{person("ada", "ada#1")}, "gho_anotherTOKEN");
  board_ = &served_->board();
  ASSERT_TRUE(start());
  const auto until = std::chrono::steady_clock::now() + WAIT;
  while (serve_->log().find("the token was refused") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(serve_->terminate(), 2);
  EXPECT_NE(serve_->log().find("recipient-ingest: GitHub project octo-org/7: "
                               "the token was refused"),
            std::string::npos)
      << serve_->log();
}

// A store whose pages are damaged is refused at start, and left as it was.
TEST_F(ServeEndToEnd, RefusesADamagedStoreAtStart) {
  board({person("ada", "ada#1")});
  ASSERT_TRUE(start("30"));
  EXPECT_TRUE(store_reads("ada=ada#1"));
  EXPECT_EQ(serve_->terminate(), 0);
  std::string damaged = read_file(store_);
  const std::size_t PAGE = test::sqlite_page_size(damaged);
  ASSERT_GT(PAGE, 0U);
  ASSERT_GT(damaged.size(), 2 * PAGE);
  damaged.replace(damaged.size() - PAGE, PAGE, std::string(PAGE, '\0'));
  std::ofstream(store_, std::ios::binary | std::ios::trunc) << damaged;
  EXPECT_FALSE(start());
  EXPECT_NE(serve_->log().find("recipients.db: the store is damaged"),
            std::string::npos)
      << serve_->log();
  EXPECT_TRUE(read_file(store_) == damaged);
}

// kill -9 at random moments while deliveries arrive, over and over; each
// delivery not answered with a 2xx is sent again, as one redelivers it from
// GitHub. After a last restart every accepted delivery is applied, both
// files pass SQLite's integrity check and the store equals the board.
TEST_F(ServeEndToEnd, KilledAtRandomMomentsLosesNoAcceptedDelivery) {
  constexpr int ITEMS = 12;
  // A sanitizer's build restarts far slower: a sample of the moments.
  constexpr int KILLS = test::fault_rounds(100);
  std::map<std::string, std::string> model;  // login -> discord
  std::vector<FakeItem> items;
  for (int i = 0; i < ITEMS; ++i) {
    const std::string login = numbered("k", i);
    model[login] = login + "#0";
    items.push_back(person(login, model[login]));
  }
  board(items);
  const auto expected = [&] {
    std::vector<store::Recipient> held;
    for (const auto& [login, discord] : model) {
      held.push_back({.discord_username = discord, .recipient_key = login});
    }
    return render_people(held);
  };
  struct Sent {
    std::string id;
    std::string item;
  };
  std::vector<Sent> unanswered;  // to send again
  std::minstd_rand random(2026);
  long version = 0;
  int delivery = 0;
  int accepted = 0;
  std::set<std::string> accepted_ids;  // each answered 2xx at least once
  for (int round = 0; round < KILLS; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(start("0.005"));
    std::atomic<bool> killed{false};
    std::atomic<bool> answered{false};  // a 2xx in this round
    std::vector<Sent> again;
    std::thread sender([&, seed = random()] {
      std::minstd_rand changes(static_cast<unsigned>(seed));
      std::vector<Sent> queue = std::move(unanswered);
      while (!killed.load()) {
        if (queue.empty()) {
          // A change on GitHub, then its delivery.
          const int item = static_cast<int>(changes() % ITEMS);
          const std::string login = numbered("k", item);
          model[login] = login + numbered("#", ++version);
          board_->put(person(login, model[login], version));
          queue.push_back({numbered("k-", ++delivery), "PVTI_" + login});
        }
        const Sent sent = queue.back();
        queue.pop_back();
        const int status = post(sent.id, sent.item, "edited");
        if (status >= 200 && status < 300) {
          ++accepted;
          accepted_ids.insert(sent.id);
          answered.store(true);
        } else {
          again.push_back(sent);
        }
      }
      for (Sent& left : queue) again.push_back(std::move(left));
    });
    // The kill falls at a random moment once deliveries are being accepted,
    // however slowly a loaded or sanitized build answers the first one.
    const auto bound =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answered.load() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
    serve_->kill_now();
    killed.store(true);
    sender.join();
    unanswered = std::move(again);
  }
  // The last start: what is unanswered is sent until answered.
  ASSERT_TRUE(start());
  for (const Sent& sent : unanswered) {
    EXPECT_EQ(post(sent.id, sent.item, "edited"), 202);
    ++accepted;
    accepted_ids.insert(sent.id);
  }
  EXPECT_GT(accepted, KILLS);
  EXPECT_TRUE(store_reads(expected()));
  EXPECT_EQ(serve_->terminate(), 0);
  // Not only the board's last state: every delivery answered 2xx was kept
  // and applied, none lost behind a later one for the same item.
  const std::set<std::string> settled =
      settled_deliveries(store_ + ".deliveries");
  for (const std::string& id : accepted_ids) {
    EXPECT_TRUE(settled.contains(id)) << id;
  }
  EXPECT_EQ(integrity(store_), "ok");
  EXPECT_EQ(integrity(store_ + ".deliveries"), "ok");
}

}  // namespace
}  // namespace service::tools
