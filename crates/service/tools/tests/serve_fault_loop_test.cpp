// Deliveries through the webhook's address on loopback, in this process,
// while the journal's n-th I/O call fails, for every n until the deliveries
// meet no fault: the server's group-commit writer over the fault layer of
// the store's tests. Every delivery whose journal write failed is answered
// 503 and counted as failed, none answered 202 is missing from the journal,
// the journal stays whole, and the writer records again once the fault
// passed, a redelivery of each failed one included.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recipient_store/fault_vfs.hpp"
#include "serve/http_server.hpp"
#include "serve/serve_routes.hpp"
#include "serve_client.hpp"
#include "support/fault_points.hpp"
#include "support/fresh_folder.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

namespace service::tools {
namespace {

namespace fs = std::filesystem;
namespace store = sync::recipient_store;
namespace faults = sync::recipient_store::testing;
using namespace std::chrono_literals;
using testing::item_event_body;
using testing::post_delivery;

constexpr std::string_view SECRET = "It's a Secret to Everybody";
constexpr std::string_view PROJECT = "PVT_kwDOproject";

// Each row of `sql` on the file at `path`, one a line, through `vfs`.
std::string rows(const std::string& path, const char* vfs,
                 const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs) !=
      SQLITE_OK) {
    out = "cannot open";
  } else {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* text, int, char** values, char**) {
          *static_cast<std::string*>(text) +=
              std::string(values[0] != nullptr ? values[0] : "") + "\n";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

// The value of one sample of the admin address's /metrics.
std::uint64_t metric(const ServeRoutes& routes, std::string_view sample) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"host", "127.0.0.1"}};
  const HttpResponse answer = admin_address(routes)(
      {.method = "GET", .path = "/metrics", .headers = &headers});
  const std::string name = "recipient_ingest_deliveries_total{result=\"" +
                           std::string(sample) + "\"} ";
  const std::size_t at = answer.body.find(name);
  if (answer.status != 200 || at == std::string::npos) {
    ADD_FAILURE() << "no " << name << "in /metrics";
    return 0;
  }
  return std::stoull(answer.body.substr(at + name.size()));
}

struct Mode {
  const char* name;
  std::uint32_t kinds;
  int code;  // 0: each call's own
  bool persist;
  // A lock refused once is waited out within the journal's wait: no
  // sender sees it.
  bool waited_out = false;
};

TEST(ServeFaultLoop, AFailedJournalWriteIsAnswered503AndNoAcceptedOneIsLost) {
  const fs::path folder = test::fresh_folder("serve_fault_loop_");
  const std::string model = (folder / "model.deliveries").string();
  const std::string path = (folder / "j.deliveries").string();
  {
    // A journal there is, with one delivery its redelivery meets.
    auto journal = store::DeliveryJournal::open(model, 1s);
    ASSERT_TRUE(journal.has_value()) << journal.error();
    ASSERT_TRUE(journal
                    ->record({.delivery_id = "d-0",
                              .item_id = "PVTI_0",
                              .action = "edited",
                              .received_at = store::Time(1'767'225'600'000ms)})
                    .has_value());
  }

  faults::FaultVfs vfs;
  const char* plain = vfs.real_name();
  // The writer of the point under way; the HTTP threads read it.
  std::atomic<sync::recipient_sync::JournalWriter*> writer{nullptr};
  ServeMetrics metrics;
  ServeRoutes routes;
  routes.webhook = {.secret = SECRET,
                    .project_node_id = PROJECT,
                    .record = [&writer](const store::Delivery& delivery)
                        -> std::expected<store::Recorded, store::StoreError> {
                      return writer.load()->record(delivery);
                    }};
  routes.metrics = &metrics;
  routes.log = {.quiet = true};
  HttpServer server;
  ASSERT_TRUE(server
                  .start({.listen = "127.0.0.1:0", .threads = 4},
                         webhook_address(routes))
                  .has_value());

  // One delivery, answered with its status (0 when no answer came).
  const auto send = [&](const std::string& id) {
    const auto answer =
        post_delivery(server.port(), SECRET, id, "projects_v2_item",
                      item_event_body(PROJECT, "PVTI_" + id, "edited"));
    return answer ? answer->status : 0;
  };
  // The deliveries of one point: some one by one (a redelivery among them),
  // then a burst at once, which the writer commits in fewer batches.
  const auto deliver_all = [&](int point) {
    std::map<std::string, int> answers;
    const std::string tag = "p" + std::to_string(point) + "-";
    for (const std::string& id : {tag + "a", std::string("d-0"), tag + "b"}) {
      answers[id] = send(id);
    }
    std::vector<std::string> burst;
    for (int i = 0; i < 4; ++i) burst.push_back(tag + "c" + std::to_string(i));
    std::vector<int> statuses(burst.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      threads.emplace_back([&, i] { statuses[i] = send(burst[i]); });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < burst.size(); ++i) {
      answers[burst[i]] = statuses[i];
    }
    return answers;
  };
  const auto fresh_copy = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(path + suffix);
    }
    fs::copy_file(model, path);
  };

  const Mode modes[] = {
      {"each I/O call fails once with its own code", faults::FAULT_ALL_IO, 0,
       false},
      {"each I/O call fails from then on", faults::FAULT_ALL_IO, 0, true},
      {"each write, sync or truncate finds the disk full",
       faults::FAULT_WRITE | faults::FAULT_SYNC | faults::FAULT_TRUNCATE,
       SQLITE_FULL, false},
      {"each lock is refused as busy", faults::FAULT_LOCK, SQLITE_BUSY, false,
       true},
  };
  int point = 0;
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    // The calls of the deliveries without faults, among which the points
    // to run are chosen. The burst may form other batches at each point;
    // the loop ends at the first point no call reached.
    std::int64_t calls = 0;
    if (!test::every_fault_point_runs()) {
      fresh_copy();
      vfs.arm({.kinds = mode.kinds});
      {
        sync::recipient_sync::JournalWriter counting(path, 1s);
        writer = &counting;
        static_cast<void>(deliver_all(++point));
        writer = nullptr;
      }
      calls = vfs.calls();
      vfs.disarm();
    }
    int failures = 0;
    std::int64_t n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 5000) << "the deliveries never ran out of calls";
      if (!test::fault_point_runs(n, calls)) continue;
      fresh_copy();
      const std::uint64_t failed_before = metric(routes, "failed");
      std::map<std::string, int> answers;
      std::string fault;
      {
        sync::recipient_sync::JournalWriter faulty(path, 1s);
        writer = &faulty;
        vfs.arm({.kinds = mode.kinds,
                 .fail_at = n,
                 .code = mode.code,
                 .persist = mode.persist});
        answers = deliver_all(++point);
        fault = vfs.first_failure();
        vfs.disarm();
        // Once the fault passed, the same writer records again: each
        // failed delivery, redelivered, and a new one.
        std::set<std::string> failed_ids;
        for (const auto& [id, status] : answers) {
          if (status == 503) failed_ids.insert(id);
        }
        for (const std::string& id : failed_ids) {
          EXPECT_EQ(send(id), 202) << "the redelivery of " << id;
        }
        EXPECT_EQ(send("p" + std::to_string(point) + "-after"), 202);
        writer = nullptr;
      }
      SCOPED_TRACE(fault.empty() ? "no fault" : fault);
      std::uint64_t answered_503 = 0;
      const std::string held =
          rows(path, plain, "SELECT delivery_id FROM deliveries ORDER BY seq");
      for (const auto& [id, status] : answers) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(status == 202 || status == 503) << status;
        if (status == 503) ++answered_503;
        // A redelivery's first record has kept it in any case.
        EXPECT_NE(held.find(id + "\n"), std::string::npos);
      }
      EXPECT_EQ(metric(routes, "failed") - failed_before, answered_503);
      EXPECT_EQ(rows(path, plain, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(rows(path, plain,
                     "SELECT COUNT(*) FROM deliveries GROUP BY delivery_id "
                     "HAVING COUNT(*) > 1"),
                "");
      if (fault.empty()) {
        EXPECT_EQ(answered_503, 0u);
        break;
      }
      failures += answered_503 > 0;
      if (HasFailure()) break;
    }
    // Some fault must have reached a sender, or the loop drove nothing.
    if (mode.waited_out) {
      EXPECT_EQ(failures, 0);
    } else {
      EXPECT_GT(failures, 0);
    }
    std::printf("[ faults   ] %s: %lld points, %d answered 503\n", mode.name,
                static_cast<long long>(n - 1), failures);
    if (HasFailure()) break;
  }
  server.stop();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace service::tools
