// The webhook route: one delivery from GitHub, checked in this order (size,
// then the sync library's check of the signature over the raw bytes and its
// reading of the payload) and, when it is an item event of the project,
// recorded durably before it is answered 202.
//
// Threads: `handle_webhook` keeps no state of its own; it is as safe to call
// at once as the context's `record` and `notify` are.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "serve/http_server.hpp"
#include "serve/serve_metrics.hpp"
#include "sync/recipient_store/delivery_journal.hpp"
#include "sync/recipient_sync/delivery.hpp"

namespace service::tools {

// What the route needs beside the request.
struct WebhookContext {
  std::string_view secret{};           // the webhook's secret; never logged
  std::string_view project_node_id{};  // the project whose items count
  // When set, asked at each delivery in place of `project_node_id`: the
  // project as known now; empty while not yet known.
  std::function<std::string()> project{};
  // Records the delivery durably; called once per item event of the project.
  std::function<std::expected<sync::recipient_store::Recorded,
                              sync::recipient_store::StoreError>(
      const sync::recipient_store::Delivery&)>
      record{};
  std::function<void()> notify{};  // after a delivery was recorded new
  std::size_t max_body{MAX_WEBHOOK_BODY};
};

enum class WebhookOutcome {
  Pong,          // 200: GitHub's ping
  Accepted,      // 202: recorded now
  Duplicate,     // 202: that delivery id was recorded before
  Ignored,       // 204: another project, or another kind of event
  BadSignature,  // 401: missing or wrong X-Hub-Signature-256
  WrongMethod,   // 405: not a POST
  TooLarge,      // 413: over the body's bound
  Malformed,     // 400: not JSON, or no delivery id, item id or action
  Failed,        // 503: the journal failed; GitHub shows the delivery failed
};

// The answer, and what the log line tells of it.
struct WebhookResult {
  WebhookOutcome outcome{WebhookOutcome::Malformed};
  HttpResponse response{};
  std::string delivery_id{};  // X-GitHub-Delivery, as sent
  std::string event{};        // X-GitHub-Event, as sent
  std::string action{};       // the payload's, once the signature held
  std::string item_id{};
  std::string detail{};  // why it was refused or failed; never the body
};

// The answer to one delivery. The body is parsed only once its signature
// matched; the journal is touched only for an item event of the project.
[[nodiscard]] WebhookResult handle_webhook(const HttpRequest& request,
                                           const WebhookContext& context);

// The library's, which the tests and the benchmark sign with.
using sync::recipient_sync::signature_matches;
using sync::recipient_sync::webhook_signature;

// One line for the log: delivery id, event, action, item id, status, and
// why when refused; what the sender chose is quoted and escaped, so that a
// header cannot forge another line.
[[nodiscard]] std::string webhook_log_line(const WebhookResult& result);

// Adds the outcome to its counter.
void count_outcome(ServeMetrics& metrics, WebhookOutcome outcome);

}  // namespace service::tools
