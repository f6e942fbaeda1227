// What each of the server's two addresses answers. The webhook's: POST on
// the webhook path and GET /healthz, nothing else. The admin's: /healthz,
// /metrics and /changes, which hold personal data and so are never served
// on the webhook's address.
//
// Threads: the handlers are called from the HTTP threads, several at once;
// what `ServeRoutes` borrows must be safe for that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve/http_server.hpp"
#include "serve/serve_log.hpp"
#include "serve/serve_metrics.hpp"
#include "serve/sync_worker.hpp"
#include "serve/webhook.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

namespace service::tools {

// Records deliveries for the HTTP threads through one connection of its own
// thread, committing what the threads hand in meanwhile as one transaction:
// one sync to disk for a burst instead of one each, and no thread sleeping
// in SQLite's busy handler behind another. After transactions that
// recorded a new delivery, once their senders are answered and at most once
// a second, it sets `metrics`' queue depth (when given) to the items
// pending, so that /metrics tells it between the worker's batches too.
class JournalWriter {
 public:
  JournalWriter(std::string path, std::chrono::milliseconds wait,
                ServeMetrics* metrics = nullptr);
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();  // records what was handed in, then stops

  // Returns once the delivery is durable (or why it is not); any thread.
  [[nodiscard]] std::expected<sync::recipient_store::Recorded,
                              sync::recipient_store::StoreError>
  record(const sync::recipient_store::Delivery& delivery);

 private:
  struct Waiting;
  void run();

  std::string path_;
  std::chrono::milliseconds wait_;
  ServeMetrics* metrics_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<Waiting*> queue_;
  bool stopping_{false};
  std::thread thread_;
};

struct ServeRoutes {
  std::string webhook_path{"/webhook"};
  WebhookContext webhook{};
  std::string store_path{};  // read, read-only, by /changes
  ServeMetrics* metrics{};
  std::function<ServeStatus()> status{};
  ServeLog log{};
};

// The handlers of each address; both borrow `routes`.
[[nodiscard]] HttpHandler webhook_address(const ServeRoutes& routes);
[[nodiscard]] HttpHandler admin_address(const ServeRoutes& routes);
// Counts and logs a delivery the HTTP layer refused by its size.
[[nodiscard]] HttpRefusal webhook_refusals(const ServeRoutes& routes);

// GET /healthz: 200 with the last run and reconciliation as JSON; 503 when
// the last reconciliation failed or is overdue.
[[nodiscard]] HttpResponse health_response(const ServeStatus& status);
// GET /changes?since=RUN: the changes of the runs after RUN (0 when not
// given), oldest first, and `last_run`, the RUN to ask with next.
[[nodiscard]] HttpResponse changes_response(
    std::string_view store_path, std::optional<std::string_view> since);

}  // namespace service::tools
