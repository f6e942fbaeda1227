/*
 * Turns one HTTP request from GitHub into an answer, and that answer into a log line and a
 * counter. `handle_webhook` is a ladder of checks, cheapest first, whose every exit goes through
 * `finish`; the result gathered so far goes along, so even a refusal can be logged with the ids
 * already read. Only a delivery that passes the last check reaches the context's `record`, and
 * only a newly recorded one reaches `notify`. `webhook_log_line` and `count_outcome` work from the
 * finished result and need nothing of the request.
 */
#include "serve/webhook.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <array>
#include <chrono>
#include <climits>

#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

namespace store = sync::recipient_store;

// The prefix is part of the text that is compared, so a header with the right digits but no prefix
// does not match.
constexpr std::string_view SIGNATURE_PREFIX = "sha256=";

HttpResponse text_response(unsigned status, std::string_view text) {
  // A 204 has no body by definition: a byte there would be read as the
  // start of the next answer on a kept-alive connection.
  if (status == 204) return {.status = status};
  return {.status = status, .body = std::string(text) + "\n"};
}

// Takes the result by value and sets only the outcome and the response; ids and detail set earlier
// pass through unchanged.
WebhookResult finish(WebhookResult result, WebhookOutcome outcome,
                     unsigned status, std::string_view text) {
  result.outcome = outcome;
  result.response = text_response(status, text);
  return result;
}

// The string at `pointer`, or nothing when it is absent or not a string.
std::optional<std::string> string_at(simdjson::dom::element root,
                                     std::string_view pointer) {
  std::string_view value;
  // simdjson carries an error through the chain, so a missing path and a value of another type,
  // such as null or a number, both end in this one test.
  if (root.at_pointer(pointer).get_string().get(value) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  // Copied, because the view points into the parser's buffers, which the next parse on the same
  // thread overwrites.
  return std::string(value);
}

// Log fields come from the sender: cut long ones, and quote them so that
// none carries a line break or a terminal's escape.
std::string field(std::string_view text) {
  // Counted in bytes before quoting: of a 200-byte header the first 120 are quoted and "..."
  // follows. Escapes may make the result longer than 120.
  constexpr std::size_t MOST = 120;
  // An empty value still gets a mark, so that no name in the line stands without one.
  if (text.empty()) return "-";
  const bool cut = text.size() > MOST;
  std::string quoted =
      sync::github_ingest::quote_debug(cut ? text.substr(0, MOST) : text);
  if (cut) quoted += "...";
  return quoted;
}

}  // namespace

std::string webhook_signature(std::string_view secret, std::string_view body) {
  // Room for the longest digest OpenSSL makes; HMAC puts the real length in `size`, 32 for
  // SHA-256. It takes the key's length as an int, hence the bound on the secret before the cast.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  // A failed HMAC gives no signature at all, never "sha256=" over nothing.
  if (secret.size() > static_cast<std::size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(),
           digest.data(), &size) == nullptr ||
      size == 0) {
    // Empty is the mark of failure that `signature_matches` tests for before it compares.
    return {};
  }
  constexpr char HEX[] = "0123456789abcdef";
  std::string text(SIGNATURE_PREFIX);
  // Two digits a byte: 7 + 2 x 32 = 71 characters for SHA-256.
  text.reserve(SIGNATURE_PREFIX.size() + 2 * size);
  for (unsigned at = 0; at < size; ++at) {
    // The high half goes first: 0xa7 gives 'a', then '7'. The bytes are unsigned, so the shift
    // stays within 0 to 15.
    text += HEX[digest[at] >> 4];
    text += HEX[digest[at] & 0xf];
  }
  return text;
}

bool signature_matches(std::string_view secret, std::string_view body,
                       std::optional<std::string_view> header) {
  if (!header) return false;
  // Without the test for empty below, an empty header would equal a failed signature and match.
  // The equal lengths also keep the comparison inside both buffers.
  const std::string expected = webhook_signature(secret, body);
  // The length is no secret; the bytes are compared in constant time.
  return !expected.empty() && header->size() == expected.size() &&
         CRYPTO_memcmp(header->data(), expected.data(), expected.size()) == 0;
}

WebhookResult handle_webhook(const HttpRequest& request,
                             const WebhookContext& context) {
  WebhookResult result;
  // Both headers are read before any check so that a refused request is logged with them. The
  // signature covers the body alone, not these.
  result.delivery_id =
      std::string(request.header("x-github-delivery").value_or(""));
  result.event = std::string(request.header("x-github-event").value_or(""));
  if (request.method != "POST") {
    return finish(std::move(result), WebhookOutcome::WrongMethod, 405,
                  "deliveries are POSTed");
  }
  // Checked before the HMAC, so that an oversized body is never hashed. A body of exactly
  // `max_body` bytes passes.
  if (request.body.size() > context.max_body) {
    result.detail = "body over " + std::to_string(context.max_body) + " bytes";
    return finish(std::move(result), WebhookOutcome::TooLarge, 413,
                  "the body is too large");
  }
  if (!signature_matches(context.secret, request.body,
                         request.header("x-hub-signature-256"))) {
    // The sender gets the same answer in both cases; only the log tells a missing header from a
    // wrong one.
    result.detail = request.header("x-hub-signature-256")
                        ? "wrong signature"
                        : "no X-Hub-Signature-256";
    return finish(std::move(result), WebhookOutcome::BadSignature, 401,
                  "the signature does not match");
  }
  // Reached only once the signature held, so a pong also shows that both sides use the same
  // secret.
  if (result.event == "ping") {
    return finish(std::move(result), WebhookOutcome::Pong, 200, "pong");
  }
  if (result.event != "projects_v2_item") {
    return finish(std::move(result), WebhookOutcome::Ignored, 204, "");
  }

  // A parser per thread keeps its buffers from one delivery to the next.
  thread_local simdjson::dom::parser parser;
  // Valid only until this thread parses again; what outlives the call is copied out by
  // `string_at`.
  simdjson::dom::element root;
  if (parser.parse(request.body.data(), request.body.size()).get(root) !=
      simdjson::SUCCESS) {
    result.detail = "the body is not JSON";
    return finish(std::move(result), WebhookOutcome::Malformed, 400,
                  "the body is not JSON");
  }
  const auto project = string_at(root, "/projects_v2_item/project_node_id");
  // Only a project that is present and different is ignored with 204. A missing one falls through
  // to the check for required fields and is answered 400.
  if (project && *project != context.project_node_id) {
    result.detail = "another project";
    return finish(std::move(result), WebhookOutcome::Ignored, 204, "");
  }
  auto item = string_at(root, "/projects_v2_item/node_id");
  auto action = string_at(root, "/action");
  // Set before the required fields are checked, so that the log line of a malformed delivery shows
  // whichever of the two was there.
  if (item) result.item_id = *item;
  if (action) result.action = *action;
  // `project` needs no test for empty: if present, it equals the context's id by now.
  if (!project || !item || item->empty() || !action || action->empty() ||
      result.delivery_id.empty()) {
    result.detail = result.delivery_id.empty()
                        ? "no X-GitHub-Delivery"
                        : "no project, item id or action in the payload";
    return finish(std::move(result), WebhookOutcome::Malformed, 400,
                  "a delivery id, the project, the item's id and the action "
                  "are required");
  }

  // `updated_at` is the one payload field that may be absent without a refusal.
  const store::Delivery delivery{
      .delivery_id = result.delivery_id,
      .item_id = *item,
      .action = *action,
      .updated_at = string_at(root, "/projects_v2_item/updated_at"),
      .received_at = std::chrono::time_point_cast<std::chrono::milliseconds>(
          store::Clock::now())};
  // Comes before any answer, so that a 202 always stands on a recorded delivery.
  auto recorded = context.record(delivery);
  if (!recorded) {
    // The journal's own message goes to the log only; the sender gets a fixed text.
    result.detail = recorded.error().message;
    return finish(std::move(result), WebhookOutcome::Failed, 503,
                  "the delivery could not be recorded; redeliver it later");
  }
  // A repeat is a success to the sender, but wakes nobody, since the journal gained nothing.
  if (*recorded == store::Recorded::Duplicate) {
    return finish(std::move(result), WebhookOutcome::Duplicate, 202,
                  "already recorded");
  }
  // Must follow the record: a worker woken earlier could look before the delivery is there. An
  // empty function is allowed and skips the wake-up.
  if (context.notify) context.notify();
  return finish(std::move(result), WebhookOutcome::Accepted, 202, "recorded");
}

// A request refused before its payload was read shows "-" for action and item. `why` is added only
// when a detail was set, so an accepted delivery's line ends with its status.
std::string webhook_log_line(const WebhookResult& result) {
  std::string line = "delivery " + field(result.delivery_id) +
                     " event=" + field(result.event) +
                     " action=" + field(result.action) +
                     " item=" + field(result.item_id) +
                     " status=" + std::to_string(result.response.status);
  if (!result.detail.empty()) line += " why=" + field(result.detail);
  return line;
}

// A wrong method shares the malformed counter and a pong has none, so the counters need not add up
// to the number of requests.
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
    case WebhookOutcome::WrongMethod:
      ++metrics.refused_malformed;
      break;
    case WebhookOutcome::Ignored:
      ++metrics.ignored;
      break;
    case WebhookOutcome::Failed:
      ++metrics.failed;
      break;
    case WebhookOutcome::Pong:
      break;
  }
}

}  // namespace service::tools
