// Two `serve` processes on one PostgreSQL database, signed deliveries sent
// at a steady rate to both, while the worker among them is killed with
// SIGKILL, stopped with SIGSTOP past its lease's term and continued, and has
// its connections cut: every delivery answered 202 reaches the store once,
// no former worker's late commit overwrites its successor's, and the one
// stopped mid-read finds its commit fenced.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "serve_client.hpp"
#include "serve_process.hpp"
#include "support/pg_cluster.hpp"
#include "support/served_board.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

namespace service::tools {
namespace {

namespace fs = std::filesystem;
namespace store = sync::recipient_store;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using test::FakeItem;
using test::person;
using testing::ServeProcess;

constexpr std::string_view TOKEN = "gho_failoverSERVEtoken";
constexpr std::string_view SECRET = "It's a Secret to Everybody";
constexpr std::string_view PROJECT = "PVT_fake";
// Short, so that each takeover is quick.
constexpr std::string_view LEASE_TERM = "2";
constexpr milliseconds TAKEOVER_BOUND = 8s;
constexpr int ITEMS = 8;
constexpr int KILLS = 10;

std::string numbered(std::string_view prefix, long n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// Each delivery id the journal holds, and whether it is settled.
std::map<std::string, bool> journal_rows(const std::string& address) {
  std::map<std::string, bool> rows;
  const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdb(address.c_str()), &PQfinish);
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(conn.get(),
             "SELECT delivery_id, settled FROM "
             "recipient_ingest.journal_deliveries"),
      &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return rows;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    rows[PQgetvalue(result.get(), row, 0)] =
        std::string_view(PQgetvalue(result.get(), row, 1)) == "t";
  }
  return rows;
}

class ServeFailover : public ::testing::Test {
 protected:
  // A database of its own in `cluster`: the servers' default schema is
  // then this test's alone.
  void use_database(const test::PgCluster& cluster) {
    const std::string database =
        "failover_" + std::to_string(::getpid()) + "_" +
        std::to_string(steady::now().time_since_epoch().count() % 100000);
    ASSERT_EQ(test::pg_sql(cluster.address(), "CREATE DATABASE " + database),
              "");
    address_ = cluster.address() + " dbname=" + database;
  }

  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("serve_failover_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    secret_file_ = testing::write_secret_file(folder_, SECRET);
    std::vector<FakeItem> items;
    for (int i = 0; i < ITEMS; ++i) {
      const std::string login = numbered("k", i);
      model_[login] = 0;
      items.push_back(person(login, login + "#0"));
    }
    // A read by id may be held for a while, so that a worker can be
    // stopped in the middle of one.
    served_ = std::make_unique<test::ServedBoard>(
        std::move(items), std::string(TOKEN), [this](test::FakeHandler inner) {
          return [this, inner](const test::FakeRequest& request,
                               std::size_t index) {
            if (!request.ids.empty() && hold_next_read_.exchange(false)) {
              read_held_.store(true);
              std::this_thread::sleep_for(1500ms);
            }
            return inner(request, index);
          };
        });
  }

  void TearDown() override {
    for (auto& server : servers_) server.reset();
    served_.reset();
    fs::remove_all(folder_);
  }

  // Starts server `at` (0 or 1) as a new process, named in the database by
  // its application_name so that its connections can be cut.
  ::testing::AssertionResult start(int at) {
    servers_[at] = std::make_unique<ServeProcess>(TOKEN);
    const std::string name = at == 0 ? "serve_a" : "serve_b";
    return servers_[at]->start(
        {"--github", "octo-org/7", "--github-endpoint", served_->endpoint(),
         "--store", address_ + " application_name=" + name,
         "--webhook-secret-file", secret_file_.string(), "--listen",
         "127.0.0.1:0", "--admin-listen", "127.0.0.1:0", "--gather-delay",
         "0.02", "--timeout", "5", "--lease-term", std::string(LEASE_TERM)},
        folder_ / (name + ".log"));
  }

  // The server whose /healthz says it works, when one does.
  std::optional<int> worker() {
    for (int at = 0; at < 2; ++at) {
      if (!servers_[at] || !up_[at].load()) continue;
      auto answer = testing::http_get(servers_[at]->admin_port(), "/healthz");
      if (!answer) continue;
      const auto health = nlohmann::json::parse(answer->body, nullptr, false);
      if (health.is_object() && health.value("role", "") == "works") {
        return at;
      }
    }
    return std::nullopt;
  }

  // Waits for a worker other than `not_this` (or any), within the bound.
  std::optional<int> await_worker(std::optional<int> not_this = {}) {
    const auto until = steady::now() + TAKEOVER_BOUND;
    while (steady::now() < until) {
      const auto now = worker();
      if (now && now != not_this) return now;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Sends a change and its delivery every few milliseconds, to each live
  // server in turn; what is not answered 2xx is sent again (as GitHub's
  // redelivery, same id) to the next; now and then an answered one is sent
  // again to the other server, which must call it a duplicate.
  void send_steadily() {
    long delivery = 0;
    std::vector<std::pair<std::string, std::string>> again;  // id, item
    int turn = 0;
    while (!stop_sending_.load()) {
      std::this_thread::sleep_for(10ms);
      const int at = (turn++) % 2;
      if (!up_[at].load()) continue;
      const std::uint16_t port = ports_[at].load();
      std::pair<std::string, std::string> sent;
      if (!again.empty()) {
        sent = again.back();
        again.pop_back();
      } else {
        const int item = static_cast<int>(delivery % ITEMS);
        const std::string login = numbered("k", item);
        {
          const std::lock_guard lock(model_mutex_);
          const long version = ++version_;
          model_[login] = version;
          served_->board().put(
              person(login, login + numbered("#", version), version));
        }
        sent = {numbered("f-", ++delivery), "PVTI_" + login};
      }
      auto answer = testing::post_delivery(
          port, SECRET, sent.first, "projects_v2_item",
          testing::item_event_body(PROJECT, sent.second, "edited"));
      if (answer && answer->status == 202) {
        const std::lock_guard lock(model_mutex_);
        accepted_.insert(sent.first);
        if (delivery % 25 == 0 && up_[1 - at].load()) {
          auto dup = testing::post_delivery(
              ports_[1 - at].load(), SECRET, sent.first, "projects_v2_item",
              testing::item_event_body(PROJECT, sent.second, "edited"));
          if (dup && dup->status == 202 &&
              dup->body.find("already recorded") == std::string::npos) {
            ++duplicates_recorded_new_;
          }
        }
      } else {
        again.push_back(std::move(sent));
      }
    }
    unanswered_ = std::move(again);
  }

  void mark_up(int at) {
    ports_[at].store(servers_[at]->webhook_port());
    up_[at].store(true);
  }

  // What the store holds, as "key=discord" sorted, and pending items.
  std::string held() {
    auto opened = store::Store::open(address_, {.read_only = true});
    if (!opened) return "error: " + opened.error().message;
    auto state = opened->read_state();
    if (!state) return "error: " + state.error().message;
    return test::render_people(state->recipients);
  }
  std::string expected() {
    const std::lock_guard lock(model_mutex_);
    std::vector<store::Recipient> people;
    for (const auto& [login, version] : model_) {
      people.push_back({.discord_username = login + numbered("#", version),
                        .recipient_key = login});
    }
    return test::render_people(people);
  }

  std::string address_;
  fs::path folder_;
  fs::path secret_file_;
  std::unique_ptr<test::ServedBoard> served_;
  std::unique_ptr<ServeProcess> servers_[2];
  std::atomic<bool> up_[2]{false, false};
  std::atomic<std::uint16_t> ports_[2]{0, 0};
  std::atomic<bool> hold_next_read_{false};
  std::atomic<bool> read_held_{false};
  std::atomic<bool> stop_sending_{false};
  std::mutex model_mutex_;
  std::map<std::string, long> model_;  // login -> version on the board
  long version_{0};
  std::set<std::string> accepted_;
  int duplicates_recorded_new_{0};
  std::vector<std::pair<std::string, std::string>> unanswered_;
};

TEST_F(ServeFailover, TheWorkerKilledStoppedOrCutLosesNoAcceptedDelivery) {
  ASSERT_NO_FATAL_FAILURE(use_database(test::shared_pg_cluster()));
  for (int at = 0; at < 2; ++at) {
    ASSERT_TRUE(start(at));
    mark_up(at);
  }
  std::optional<int> now = await_worker();
  ASSERT_TRUE(now) << servers_[0]->log() << servers_[1]->log();
  // Each tells which server works: /healthz the names, /metrics a gauge.
  {
    std::string names[2];
    for (int at = 0; at < 2; ++at) {
      auto answer = testing::http_get(servers_[at]->admin_port(), "/healthz");
      ASSERT_TRUE(answer);
      const auto health = nlohmann::json::parse(answer->body, nullptr, false);
      ASSERT_TRUE(health.is_object()) << answer->body;
      EXPECT_EQ(health.value("role", ""), at == *now ? "works" : "waits");
      names[at] = health.value("instance", "");
    }
    for (int at = 0; at < 2; ++at) {
      // The waiting one learns who works at its first look at the lease.
      const std::string named = "\"worker\":\"" + names[*now] + "\"";
      std::string body;
      const auto until = steady::now() + TAKEOVER_BOUND;
      while (body.find(named) == std::string::npos && steady::now() < until) {
        auto health = testing::http_get(servers_[at]->admin_port(), "/healthz");
        ASSERT_TRUE(health);
        body = health->body;
      }
      EXPECT_NE(body.find(named), std::string::npos) << body;
      auto metrics = testing::http_get(servers_[at]->admin_port(), "/metrics");
      ASSERT_TRUE(metrics);
      EXPECT_NE(
          metrics->body.find("recipient_ingest_worker{instance=\"" + names[at] +
                             "\"} " + (at == *now ? "1" : "0") + "\n"),
          std::string::npos)
          << metrics->body;
    }
  }
  std::thread sender([this] { send_steadily(); });

  // Killed: the other takes over; the killed one comes back and waits.
  for (int kill = 0; kill < KILLS; ++kill) {
    SCOPED_TRACE(kill);
    std::this_thread::sleep_for(300ms);
    const int dead = *now;
    up_[dead].store(false);
    servers_[dead]->kill_now();
    now = await_worker(dead);
    ASSERT_TRUE(now) << servers_[1 - dead]->log();
    ASSERT_TRUE(start(dead));
    mark_up(dead);
  }

  // Stopped in the middle of a read, past its lease: the other takes over,
  // and the stopped one's commit, once it is continued, is fenced.
  {
    const int stalled = *now;
    read_held_.store(false);
    hold_next_read_.store(true);
    const auto until = steady::now() + TAKEOVER_BOUND;
    while (!read_held_.load() && steady::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(read_held_.load());
    up_[stalled].store(false);
    servers_[stalled]->signal(SIGSTOP);
    now = await_worker(stalled);
    servers_[stalled]->signal(SIGCONT);
    ASSERT_TRUE(now) << servers_[1 - stalled]->log();
    const auto fenced_by = steady::now() + TAKEOVER_BOUND;
    while (servers_[stalled]->log().find(
               "another server took the worker's lease over") ==
               std::string::npos &&
           steady::now() < fenced_by) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(servers_[stalled]->log().find(
                  "another server took the worker's lease over"),
              std::string::npos)
        << servers_[stalled]->log();
    up_[stalled].store(true);
  }

  // Its connections cut: it connects again, and the board is kept current.
  {
    const std::string name = *now == 0 ? "serve_a" : "serve_b";
    EXPECT_NE(test::pg_sql(address_,
                           "SELECT count(pg_terminate_backend(pid)) FROM "
                           "pg_stat_activity WHERE application_name = '" +
                               name + "'"),
              "0");
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(await_worker());
  }

  stop_sending_.store(true);
  sender.join();
  // What was never answered is sent again until it is.
  for (const auto& [id, item] : unanswered_) {
    const int at = *worker();
    auto answer = testing::post_delivery(
        servers_[at]->webhook_port(), SECRET, id, "projects_v2_item",
        testing::item_event_body(PROJECT, item, "edited"));
    ASSERT_TRUE(answer && answer->status == 202);
    accepted_.insert(id);
  }

  const auto until = steady::now() + 20s;
  std::map<std::string, bool> rows;
  const auto all_settled = [&] {
    rows = journal_rows(address_);
    for (const auto& [id, settled] : rows) {
      if (!settled) return false;
    }
    return true;
  };
  while ((held() != expected() || !all_settled()) && steady::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(held(), expected()) << servers_[0]->log() << "\n---\n"
                                << servers_[1]->log();
  EXPECT_GT(accepted_.size(), 100u);
  // Each delivery answered 202 is in the journal once and applied; nothing
  // else is there.
  EXPECT_EQ(rows.size(), accepted_.size());
  for (const std::string& id : accepted_) {
    EXPECT_TRUE(rows.contains(id) && rows[id]) << id;
  }
  EXPECT_EQ(duplicates_recorded_new_, 0);
  // No late commit undid a later one: each key's versions move forward.
  auto opened = store::Store::open(address_, {.read_only = true});
  ASSERT_TRUE(opened) << opened.error();
  for (int i = 0; i < ITEMS; ++i) {
    const std::string login = numbered("k", i);
    auto versions = opened->versions(login);
    ASSERT_TRUE(versions) << versions.error();
    long last = -1;
    for (const store::Version& version : *versions) {
      if (!version.record) continue;
      const std::string discord =
          version.record->discord_username.value_or("#0");
      const long seen = std::stol(discord.substr(discord.find('#') + 1));
      EXPECT_GT(seen, last) << login << " went back to " << discord;
      last = seen;
    }
  }
  for (auto& server : servers_) EXPECT_EQ(server->terminate(), 0);
}

// The database stopped as by a crash while both servers serve: deliveries
// get 503, then once it is back both accept again, a worker takes the lease
// again and what was accepted reaches the store.
TEST_F(ServeFailover, TheDatabaseAwayAnswers503UntilTheServersComeBack) {
  // A cluster of its own, since it is stopped and started.
  auto cluster = test::start_pg_cluster();
  ASSERT_TRUE(cluster) << cluster.error();
  const test::PgClusterStop stop{*cluster};
  ASSERT_NO_FATAL_FAILURE(use_database(*cluster));
  for (int at = 0; at < 2; ++at) {
    ASSERT_TRUE(start(at));
    mark_up(at);
  }
  ASSERT_TRUE(await_worker());
  const auto deliver = [&](int at, const std::string& id, int version) {
    {
      const std::lock_guard lock(model_mutex_);
      model_["k1"] = version;
      served_->board().put(person("k1", numbered("k1#", version), version));
    }
    auto answer = testing::post_delivery(
        servers_[at]->webhook_port(), SECRET, id, "projects_v2_item",
        testing::item_event_body(PROJECT, "PVTI_k1", "edited"));
    return answer ? answer->status : -1;
  };
  EXPECT_EQ(deliver(0, "away-1", 1), 202);
  ASSERT_TRUE(test::stop_pg_server(*cluster));
  EXPECT_EQ(deliver(0, "away-2", 2), 503);
  EXPECT_EQ(deliver(1, "away-2", 2), 503);
  ASSERT_TRUE(test::start_pg_server(*cluster));
  // Back: each server records again at its next delivery, and a worker
  // takes the lease again.
  EXPECT_EQ(deliver(1, "away-2", 3), 202);
  EXPECT_EQ(deliver(0, "away-3", 4), 202);
  EXPECT_TRUE(await_worker());
  const auto until = steady::now() + 20s;
  while (held() != expected() && steady::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(held(), expected()) << servers_[0]->log() << "\n---\n"
                                << servers_[1]->log();
  for (auto& server : servers_) EXPECT_EQ(server->terminate(), 0);
}

}  // namespace
}  // namespace service::tools
