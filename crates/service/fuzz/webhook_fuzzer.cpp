// One delivery to the webhook's route over arbitrary headers and body,
// signed with the route's secret or not: the answer's status is the one its
// outcome names; the journal is asked once, and only for a signed item event
// of the project with a delivery id, an item id and an action; and the log
// line is one line of valid UTF-8 without control bytes or the secret.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "serve/webhook.hpp"
#include "unescape.hpp"

namespace {

namespace tools = service::tools;
namespace store = service::sync::recipient_store;
using tools::WebhookOutcome;

// A control byte in it, so that the log's quoting could never show it as is.
constexpr std::string_view SECRET = "fuzz\x01secret";
constexpr std::string_view PROJECT = "PVT_fuzz";

unsigned status_of(WebhookOutcome outcome) {
  switch (outcome) {
    case WebhookOutcome::Pong:
      return 200;
    case WebhookOutcome::Accepted:
    case WebhookOutcome::Duplicate:
      return 202;
    case WebhookOutcome::Ignored:
      return 204;
    case WebhookOutcome::BadSignature:
      return 401;
    case WebhookOutcome::WrongMethod:
      return 405;
    case WebhookOutcome::TooLarge:
      return 413;
    case WebhookOutcome::Malformed:
      return 400;
    case WebhookOutcome::Failed:
      return 503;
  }
  return 0;
}

}  // namespace

// The first byte: bit 0 a POST (else a GET), bit 1 signed with the secret
// (else the signature is a text of the input), bit 2 a delivery id, bits 3
// and 4 the event (ping, an item event, or a text). Then the texts the bits
// ask for; the rest is the body, sent twice so that a redelivery is seen.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  service::fuzz::ByteReader in({data, size});
  const std::uint8_t flags = in.byte();
  const std::string delivery_id = (flags & 4) != 0 ? in.text() : "";
  const unsigned kind = (flags >> 3) & 3;
  const std::string event = kind == 0   ? "ping"
                            : kind == 1 ? "projects_v2_item"
                                        : in.text();
  const std::string given_signature = (flags & 2) != 0 ? "" : in.text();
  std::string body;
  while (!in.empty()) body += static_cast<char>(in.byte());

  std::vector<std::pair<std::string, std::string>> headers = {
      {"x-github-event", event},
      {"x-hub-signature-256", (flags & 2) != 0
                                  ? tools::webhook_signature(SECRET, body)
                                  : given_signature}};
  if ((flags & 4) != 0) headers.emplace_back("x-github-delivery", delivery_id);

  std::map<std::string, int> recorded;
  int asked = 0;
  const tools::WebhookContext context{
      .secret = SECRET,
      .project_node_id = PROJECT,
      .record = [&](const store::Delivery& delivery)
          -> std::expected<store::Recorded, store::StoreError> {
        ++asked;
        FUZZ_CHECK(!delivery.delivery_id.empty() && !delivery.item_id.empty() &&
                   !delivery.action.empty());
        return recorded[delivery.delivery_id]++ == 0
                   ? store::Recorded::New
                   : store::Recorded::Duplicate;
      },
      .max_body = 4096};
  const tools::HttpRequest request{.method = (flags & 1) != 0 ? "POST" : "GET",
                                   .path = "/webhook",
                                   .headers = &headers,
                                   .body = body};

  for (int round = 0; round < 2; ++round) {
    const int asked_before = asked;
    const tools::WebhookResult result = tools::handle_webhook(request, context);
    FUZZ_CHECK(result.response.status == status_of(result.outcome));
    FUZZ_CHECK(result.response.status != 204 || result.response.body.empty());
    const bool journal = result.outcome == WebhookOutcome::Accepted ||
                         result.outcome == WebhookOutcome::Duplicate;
    FUZZ_CHECK(asked - asked_before == (journal ? 1 : 0));
    if (journal) {
      FUZZ_CHECK((flags & 1) != 0 && (flags & 2) != 0 && kind != 0);
      FUZZ_CHECK(event == "projects_v2_item" && !delivery_id.empty());
      FUZZ_CHECK((result.outcome == WebhookOutcome::Accepted) == (round == 0));
    }
    if ((flags & 2) == 0 &&
        given_signature != tools::webhook_signature(SECRET, body)) {
      FUZZ_CHECK(result.outcome == WebhookOutcome::BadSignature ||
                 result.outcome == WebhookOutcome::WrongMethod ||
                 result.outcome == WebhookOutcome::TooLarge);
    }

    const std::string line = tools::webhook_log_line(result);
    FUZZ_CHECK(service::fuzz::is_valid_utf8(line));
    FUZZ_CHECK(std::none_of(line.begin(), line.end(), [](char byte) {
      return static_cast<unsigned char>(byte) < 0x20 || byte == '\x7f';
    }));
    FUZZ_CHECK(line.find(SECRET) == std::string::npos);
  }
  return 0;
}
