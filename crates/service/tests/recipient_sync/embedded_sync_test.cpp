// The sync as a service with an HTTP server of its own embeds it: a signed
// delivery checked and read, recorded through the journal's writer, and the
// change seen in the store once the worker has read the item. Links the sync
// library and the test support only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/loopback_only.hpp"
#include "support/served_board.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_sync.hpp"

namespace service::sync::recipient_sync {
namespace {

namespace fs = std::filesystem;
namespace store = sync::recipient_store;

constexpr std::string_view TOKEN = "gho_emb3ddedTESTtoken";
constexpr std::string_view SECRET = "webhook secret";

TEST(EmbeddedSync, ASignedDeliveryRecordedIsSeenInTheStore) {
  const fs::path folder = fs::temp_directory_path() /
                          ("embedded_sync_test_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string store_path = (folder / "recipients.db").string();
  // The store's people once they read `expected`, or after 10 s.
  const auto held_when = [&](std::string_view expected) {
    std::string seen;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen != expected && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (auto opened = store::Store::open(store_path, {.read_only = true})) {
        if (auto state = opened->read_state()) {
          seen = test::render_people(state->recipients);
        }
      }
    }
    return seen;
  };
  {
    test::ServedBoard served({test::person("ada", "ada#1")},
                             std::string(TOKEN));
    SyncMetrics metrics;
    SyncWorker worker({.github = "octo-org/7",
                       .github_endpoint = served.endpoint(),
                       .store = store_path,
                       .gather_delay = std::chrono::milliseconds(20)},
                      std::string(TOKEN), metrics);
    auto started = worker.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    JournalWriter journal(store_path + ".deliveries", std::chrono::seconds(5),
                          &metrics);

    // The whole read at start first, so that bo comes by the delivery.
    ASSERT_EQ(held_when("ada=ada#1"), "ada=ada#1");
    served.board().put(test::person("bo", "bo#1"));
    const std::string body =
        R"({"action":"created","projects_v2_item":{"project_node_id":")" +
        worker.project_node_id() + R"(","node_id":"PVTI_bo"}})";
    // What the service's own handler of POST /webhook does with the request.
    const ReadDelivery read = read_delivery(
        {.body = body,
         .signature = webhook_signature(SECRET, body),
         .event = "projects_v2_item",
         .delivery_id = "d-1"},
        SECRET, worker.project_node_id(),
        std::chrono::floor<std::chrono::milliseconds>(store::Clock::now()));
    ASSERT_EQ(read.verdict, DeliveryVerdict::Record) << read.detail;
    auto recorded = journal.record(*read.delivery);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    EXPECT_EQ(*recorded, store::Recorded::New);
    worker.notify();

    EXPECT_EQ(held_when("ada=ada#1 bo=bo#1"), "ada=ada#1 bo=bo#1");
    EXPECT_EQ(metrics.runs_partial.load(), 1u);
    worker.stop();
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace service::sync::recipient_sync
