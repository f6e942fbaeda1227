// What each of the server's two addresses answers. The webhook's: POST on
// the webhook path and GET /healthz, nothing else. The admin's: /healthz,
// /metrics and /changes, which hold personal data and so are never served
// on the webhook's address.
//
// Threads: the handlers are called from the HTTP threads, several at once;
// what `ServeRoutes` borrows must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/http_server.hpp"
#include "serve/serve_log.hpp"
#include "serve/serve_metrics.hpp"
#include "serve/sync_worker.hpp"
#include "serve/webhook.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

namespace service::tools {

// Journal connections for the HTTP threads: each record takes one that is
// idle or opens another, so that threads record side by side.
class JournalPool {
 public:
  JournalPool(std::string path, std::chrono::milliseconds wait);
  [[nodiscard]] std::expected<sync::recipient_store::Recorded,
                              sync::recipient_store::StoreError>
  record(const sync::recipient_store::Delivery& delivery);

 private:
  std::string path_;
  std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::vector<sync::recipient_store::DeliveryJournal> idle_;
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
