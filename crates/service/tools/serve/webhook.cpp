/*
 * Carries one webhook request from its headers to an HTTP answer, and turns the outcome into a log
 * line and a counter. `handle_webhook` fills a single `WebhookResult` as it goes, so whichever
 * check ends the request, the result holds what was learnt up to then. Its exits pass through
 * `finish`, which sets outcome and response together. `webhook_log_line` and `count_outcome` work
 * from that outcome alone and never look at the request again.
 */
#include "serve/webhook.hpp"

#include <chrono>
#include <utility>

#include "serve/serve_log.hpp"
#include "sync/recipient_sync/delivery.hpp"

namespace service::tools {
namespace {

namespace store = sync::recipient_store;

HttpResponse text_response(unsigned status, std::string_view text) {
  // A 204 has no body by definition: a byte there would be read as the
  // start of the next answer on a kept-alive connection.
  if (status == 204) return {.status = status};
  return {.status = status, .body = std::string(text) + "\n"};
}

// Takes the result by value so that callers can move theirs in. `text` must therefore not view a
// string inside the moved result.
WebhookResult finish(WebhookResult result, WebhookOutcome outcome,
                     unsigned status, std::string_view text) {
  result.outcome = outcome;
  result.response = text_response(status, text);
  return result;
}

}  // namespace

WebhookResult handle_webhook(const HttpRequest& request,
                             const WebhookContext& context) {
  WebhookResult result;
  // Copied before any check, so that a refused request can still be logged with the id and event
  // it claimed. Until the signature has matched, these are merely what the sender wrote.
  result.delivery_id =
      std::string(request.header("x-github-delivery").value_or(""));
  result.event = std::string(request.header("x-github-event").value_or(""));
  if (request.method != "POST") {
    result = finish(std::move(result), WebhookOutcome::WrongMethod, 405,
                    "deliveries are POSTed");
    // Added after `finish`, which replaces the whole response and would drop a header set earlier.
    result.response.headers.emplace_back("Allow", "POST");
    return result;
  }
  // The bound is inclusive: with `max_body` 100, a body of 100 bytes goes on and one of 101 gets
  // 413. Checking here spares hashing and parsing an oversized body.
  if (request.body.size() > context.max_body) {
    result.detail = "body over " + std::to_string(context.max_body) + " bytes";
    return finish(std::move(result), WebhookOutcome::TooLarge, 413,
                  "the body is too large");
  }
  const std::string project = context.project
                                  ? context.project()
                                  : std::string(context.project_node_id);
  // Headers are passed as optionals, not as the copies above, so that a missing header stays
  // distinct from an empty one.
  sync::recipient_sync::ReadDelivery read = sync::recipient_sync::read_delivery(
      {.body = request.body,
       .signature = request.header("x-hub-signature-256"),
       .event = request.header("x-github-event"),
       .delivery_id = request.header("x-github-delivery"),
       .content_type = request.header("content-type")},
      context.secret, project,
      std::chrono::time_point_cast<std::chrono::milliseconds>(
          store::Clock::now()));
  // Moved over before the switch, so that refusals and ignored deliveries carry these fields to
  // the log too.
  result.action = std::move(read.action);
  result.item_id = std::move(read.item_id);
  result.detail = std::move(read.detail);
  using sync::recipient_sync::DeliveryVerdict;
  // Only `Record` leaves this switch; the code below relies on that when it dereferences
  // `read.delivery`.
  switch (read.verdict) {
    case DeliveryVerdict::BadSignature:
      return finish(std::move(result), WebhookOutcome::BadSignature, 401,
                    "the signature does not match");
    case DeliveryVerdict::Pong:
      return finish(std::move(result), WebhookOutcome::Pong, 200, "pong");
    case DeliveryVerdict::Ignored:
      return finish(std::move(result), WebhookOutcome::Ignored, 204, "");
    case DeliveryVerdict::NotJson:
    case DeliveryVerdict::NoPayload: {
      // A copy, because `result` is moved from in the same call that passes the text.
      const std::string why = result.detail;
      return finish(std::move(result), WebhookOutcome::Malformed, 400, why);
    }
    case DeliveryVerdict::Incomplete:
      return finish(std::move(result), WebhookOutcome::Malformed, 400,
                    "a delivery id, the item's id and the action are required");
    case DeliveryVerdict::Record:
      break;
  }
  auto recorded = context.record(*read.delivery);
  if (!recorded) {
    // The store's message goes to the log only; the sender gets a fixed text.
    result.detail = recorded.error().message;
    return finish(std::move(result), WebhookOutcome::Failed, 503,
                  "the delivery could not be recorded; redeliver it later");
  }
  if (*recorded == store::Recorded::Duplicate) {
    return finish(std::move(result), WebhookOutcome::Duplicate, 202,
                  "already recorded");
  }
  // Called after the record succeeded, so whoever wakes finds the delivery already stored. A
  // duplicate has returned above and wakes nobody. `notify` may be unset, while `record` must be
  // set.
  if (context.notify) context.notify();
  return finish(std::move(result), WebhookOutcome::Accepted, 202, "recorded");
}

std::string webhook_log_line(const WebhookResult& result) {
  std::string line = "delivery " + log_field(result.delivery_id) +
                     " event=" + log_field(result.event) +
                     " action=" + log_field(result.action) +
                     " item=" + log_field(result.item_id) +
                     " status=" + std::to_string(result.response.status);
  // Accepted and duplicate deliveries both answer 202; this mark tells them apart in the log.
  if (result.outcome == WebhookOutcome::Duplicate) line += " duplicate=yes";
  if (!result.detail.empty()) line += " why=" + log_field(result.detail);
  return line;
}

// There is no default case: a new outcome is counted nowhere until it gets its own.
void count_outcome(ServeMetrics& metrics, WebhookOutcome outcome) {
  switch (outcome) {
    case WebhookOutcome::Accepted:
      ++metrics.deliveries_accepted;
      break;
    case WebhookOutcome::Duplicate:
      ++metrics.deliveries_duplicate;
      break;
    case WebhookOutcome::BadSignature:
      ++metrics.refused_signature;
      break;
    case WebhookOutcome::TooLarge:
      ++metrics.refused_too_large;
      break;
    case WebhookOutcome::Malformed:
      ++metrics.refused_malformed;
      break;
    // Counted twice on purpose: among the malformed deliveries and among the webhook address's
    // refused requests.
    case WebhookOutcome::WrongMethod:
      ++metrics.refused_malformed;
      metrics.count(ServeAddress::Webhook, RefusedRequest::WrongMethod);
      break;
    case WebhookOutcome::Ignored:
      ++metrics.ignored;
      break;
    case WebhookOutcome::Failed:
      ++metrics.failed;
      break;
    case WebhookOutcome::Pong:
      ++metrics.pings;
      break;
  }
}

}  // namespace service::tools
