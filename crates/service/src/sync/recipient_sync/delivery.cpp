#include "sync/recipient_sync/delivery.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <array>
#include <climits>
#include <utility>

namespace service::sync::recipient_sync {
namespace {

constexpr std::string_view SIGNATURE_PREFIX = "sha256=";

ReadDelivery finish(ReadDelivery result, DeliveryVerdict verdict,
                    std::string detail = {}) {
  result.verdict = verdict;
  result.detail = std::move(detail);
  return result;
}

// The string at `pointer`, or nothing when it is absent or not a string.
std::optional<std::string> string_at(simdjson::dom::element root,
                                     std::string_view pointer) {
  std::string_view value;
  if (root.at_pointer(pointer).get_string().get(value) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

std::string webhook_signature(std::string_view secret, std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  // A failed HMAC gives no signature at all, never "sha256=" over nothing.
  if (secret.size() > static_cast<std::size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(),
           digest.data(), &size) == nullptr ||
      size == 0) {
    return {};
  }
  constexpr char HEX[] = "0123456789abcdef";
  std::string text(SIGNATURE_PREFIX);
  text.reserve(SIGNATURE_PREFIX.size() + 2 * size);
  for (unsigned at = 0; at < size; ++at) {
    text += HEX[digest[at] >> 4];
    text += HEX[digest[at] & 0xf];
  }
  return text;
}

bool signature_matches(std::string_view secret, std::string_view body,
                       std::optional<std::string_view> header) {
  if (!header) return false;
  const std::string expected = webhook_signature(secret, body);
  // The length is no secret; the bytes are compared in constant time.
  return !expected.empty() && header->size() == expected.size() &&
         CRYPTO_memcmp(header->data(), expected.data(), expected.size()) == 0;
}

ReadDelivery read_delivery(const DeliveryRequest& request,
                           std::string_view secret,
                           std::string_view project_node_id,
                           sync::recipient_store::Time received_at) {
  ReadDelivery result;
  if (!signature_matches(secret, request.body, request.signature)) {
    return finish(
        std::move(result), DeliveryVerdict::BadSignature,
        request.signature ? "wrong signature" : "no X-Hub-Signature-256");
  }
  const std::string_view event = request.event.value_or("");
  if (event == "ping") return finish(std::move(result), DeliveryVerdict::Pong);
  if (event != "projects_v2_item") {
    return finish(std::move(result), DeliveryVerdict::Ignored);
  }

  // A parser per thread keeps its buffers from one delivery to the next.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(request.body.data(), request.body.size()).get(root) !=
      simdjson::SUCCESS) {
    return finish(std::move(result), DeliveryVerdict::NotJson,
                  "the body is not JSON");
  }
  const auto project = string_at(root, "/projects_v2_item/project_node_id");
  if (project && !project_node_id.empty() && *project != project_node_id) {
    return finish(std::move(result), DeliveryVerdict::Ignored,
                  "another project");
  }
  auto item = string_at(root, "/projects_v2_item/node_id");
  auto action = string_at(root, "/action");
  if (item) result.item_id = *item;
  if (action) result.action = *action;
  const std::string_view delivery_id = request.delivery_id.value_or("");
  if (!project || !item || item->empty() || !action || action->empty() ||
      delivery_id.empty()) {
    return finish(std::move(result), DeliveryVerdict::Incomplete,
                  delivery_id.empty()
                      ? "no X-GitHub-Delivery"
                      : "no project, item id or action in the payload");
  }
  result.delivery = sync::recipient_store::Delivery{
      .delivery_id = std::string(delivery_id),
      .item_id = std::move(*item),
      .action = std::move(*action),
      .updated_at = string_at(root, "/projects_v2_item/updated_at"),
      .received_at = received_at};
  return finish(std::move(result), DeliveryVerdict::Record);
}

}  // namespace service::sync::recipient_sync
