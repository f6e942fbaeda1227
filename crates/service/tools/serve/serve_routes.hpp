// What each of the server's two addresses answers. The webhook's: POST on
// the webhook path and GET /healthz, nothing else. The admin's: /healthz,
// /metrics and /changes, which hold personal data and so are never served
// on the webhook's address.
//
// Threads: the handlers are called from the HTTP threads, several at once;
// what `ServeRoutes` borrows must be safe for that.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/http_server.hpp"
#include "serve/serve_log.hpp"
#include "serve/serve_metrics.hpp"
#include "serve/webhook.hpp"
#include "sync/recipient_sync/journal_writer.hpp"
#include "sync/recipient_sync/sync_worker.hpp"

namespace service::tools {

// The sync library's journal writer and worker status, by the names the
// routes have always used.
using sync::recipient_sync::JournalWriter;
using ServeStatus = sync::recipient_sync::SyncStatus;

struct ServeRoutes {
  std::string webhook_path{"/webhook"};
  WebhookContext webhook{};
  std::string store_path{};                      // read, read-only, by /changes
  std::string store_schema{"recipient_ingest"};  // of a PostgreSQL store
  // Host names the admin address answers beside localhost and IP literals;
  // any other gets 403, so that a page whose name was rebound to this
  // host cannot read it.
  std::vector<std::string> admin_hosts{};
  ServeMetrics* metrics{};
  std::function<ServeStatus()> status{};
  ServeLog log{};
};

// The handlers of each address; both borrow `routes`.
[[nodiscard]] HttpHandler webhook_address(const ServeRoutes& routes);
[[nodiscard]] HttpHandler admin_address(const ServeRoutes& routes);
// Counts and logs a delivery the HTTP layer refused by its size.
[[nodiscard]] HttpRefusal webhook_refusals(const ServeRoutes& routes);

// Whether the admin address answers a request with this Host header: an IP
// literal (v4, or v6 in brackets), `localhost`, one of `names` (any case, a
// port after either), or none sent.
[[nodiscard]] bool admin_host_allowed(std::optional<std::string_view> host,
                                      const std::vector<std::string>& names);

// GET /healthz: 200 with the last run and reconciliation as JSON; 503 when
// the last reconciliation failed or is overdue.
[[nodiscard]] HttpResponse health_response(const ServeStatus& status);
// GET /changes?since=RUN: the changes of the runs after RUN (0 when not
// given), oldest first, and `last_run`, the RUN to ask with next.
[[nodiscard]] HttpResponse changes_response(
    std::string_view store_path, std::optional<std::string_view> since,
    std::string_view store_schema = "recipient_ingest");

}  // namespace service::tools
