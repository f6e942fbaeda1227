// A service with an HTTP server of its own embeds the live sync: its handler
// of POST /webhook checks and reads a delivery through the library, records
// it in the journal and answers 202 only once it is durable. Here the HTTP
// server is a stub and GitHub is out of reach, so the worker's start fails
// with its message; the recorded delivery waits in the journal for the next
// start. Links service::recipient_sync alone; exits 0 when all went so.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <sync/recipient_store.hpp>
#include <sync/recipient_sync.hpp>

namespace live = service::sync::recipient_sync;
namespace store = service::sync::recipient_store;

// What the service's own HTTP server hands its webhook handler.
struct Request {
  std::string_view body;
  std::string_view signature;  // X-Hub-Signature-256
  std::string_view event;      // X-GitHub-Event
  std::string_view delivery;   // X-GitHub-Delivery
};

// The service's handler of POST /webhook: the status to answer.
unsigned handle_webhook(const Request& request, std::string_view secret,
                        std::string_view project, live::JournalWriter& journal,
                        live::SyncWorker& worker) {
  const live::ReadDelivery read = live::read_delivery(
      {.body = request.body,
       .signature = request.signature,
       .event = request.event,
       .delivery_id = request.delivery},
      secret, project,
      std::chrono::floor<std::chrono::milliseconds>(store::Clock::now()));
  switch (read.verdict) {
    case live::DeliveryVerdict::Record:
      break;
    case live::DeliveryVerdict::Pong:
      return 200;
    case live::DeliveryVerdict::Ignored:
      return 204;
    case live::DeliveryVerdict::BadSignature:
      return 401;
    case live::DeliveryVerdict::NotJson:
    case live::DeliveryVerdict::Incomplete:
      return 400;
  }
  // 202 promises the delivery is in the journal on disk.
  if (!journal.record(*read.delivery)) return 503;
  worker.notify();
  return 202;
}

int main() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("sync_consumer_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string store_path = (folder / "recipients.db").string();
  const std::string secret = "webhook secret";
  const std::string project = "PVT_kwDOproject";

  live::SyncMetrics metrics;
  live::SyncWorker worker({.github = "octo-org/7",
                           // Nothing listens there: the worker starts all the
                           // same, and what it is handed waits in the journal.
                           .github_endpoint = "http://127.0.0.1:9",
                           .store = store_path,
                           .request_timeout = std::chrono::seconds(2),
                           .log =
                               [](live::LogLevel, std::string_view line) {
                                 std::fprintf(stderr, "%.*s\n",
                                              static_cast<int>(line.size()),
                                              line.data());
                               },
                           .on_change = [](std::int64_t, std::string) {}},
                          "token", metrics);
  const auto started = worker.start();

  unsigned status = 0;
  {
    live::JournalWriter journal(store_path + ".deliveries",
                                std::chrono::seconds(5), &metrics);
    const std::string body =
        R"({"action":"edited","projects_v2_item":{"project_node_id":")" +
        project + R"(","node_id":"PVTI_a"}})";
    const std::string signature = live::webhook_signature(secret, body);
    status = handle_webhook({.body = body,
                             .signature = signature,
                             .event = "projects_v2_item",
                             .delivery = "d-1"},
                            secret, project, journal, worker);
  }
  worker.stop();

  std::int64_t pending = -1;
  if (auto journal = store::DeliveryJournal::open(store_path + ".deliveries",
                                                  std::chrono::seconds(5))) {
    pending = journal->pending_count().value_or(-1);
  }
  std::filesystem::remove_all(folder);
  return started.has_value() && status == 202 && pending == 1 ? 0 : 1;
}
