/*
 * Turns a signed webhook request into a verdict and, when it is to be recorded, a delivery for the
 * journal. The signature is computed over the raw body first, and a mismatch ends the reading
 * there. After that a form body is decoded to its JSON, and the event, project and ids are checked
 * in turn, each check able to end with its own verdict. Fields read before such an end stay in the
 * result, so the caller can log them. The one state kept between calls is a JSON parser per
 * thread.
 */
#include "sync/recipient_sync/delivery.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

namespace service::sync::recipient_sync {
namespace {

constexpr std::string_view SIGNATURE_PREFIX = "sha256=";

// Takes the result by value and hands it back, so that whatever was filled in before the verdict
// goes out with it.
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
  // Copied, because the view points into the parser's buffers, which the thread's next parse
  // overwrites.
  return std::string(value);
}

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test for -1 before they
// calculate with it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded bytes are not decoded again: "a%2Bb+c" gives "a+b c", and "%2541" gives
// "%41".
std::string form_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && at + 2 < text.size() &&
               hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0) {
      // "%41" is 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hex_digit(text[at + 1]) * 16 +
                               hex_digit(text[at + 2]));
      // Skips the two digits; the loop's own step passes the '%'.
      at += 2;
    } else {
      out += c;  // a stray '%' stays as it is, as browsers leave it
    }
  }
  return out;
}

// Whether the media type, its parameters and case aside, is a form's.
bool is_form(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Without a ';' `find` gives npos and the whole text is kept.
  std::string_view type = content_type->substr(0, content_type->find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
    type.remove_suffix(1);
  }
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
    type.remove_prefix(1);
  }
  constexpr std::string_view FORM = "application/x-www-form-urlencoded";
  if (type.size() != FORM.size()) return false;
  for (std::size_t at = 0; at < FORM.size(); ++at) {
    const char c = type[at];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) !=
        FORM[at]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> form_field(std::string_view body,
                                      std::string_view name) {
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('&'), body.size());
    const std::string_view pair = body.substr(0, end);
    // The last pair has no '&' after it, so the cut is held to the body's size: "a=1&b=2" leaves
    // "b=2", then nothing, which ends the loop.
    body.remove_prefix(std::min(end + 1, body.size()));
    const std::size_t equals = pair.find('=');
    // Names are compared decoded, and the first match wins. Without '=' the whole pair is the
    // name, and its value is then an empty string, not an absent one.
    if (form_decoded(pair.substr(0, equals)) != name) continue;
    return equals == pair.npos ? std::string()
                               : form_decoded(pair.substr(equals + 1));
  }
  return std::nullopt;
}

// The secret's size is checked against INT_MAX because HMAC takes the key's length as an int, and
// a larger one would be cut by the cast.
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
  // High half first: the byte 0xa5 becomes "a5". The 32 bytes of SHA-256 give 64 digits, 71
  // characters with the prefix.
  for (unsigned at = 0; at < size; ++at) {
    text += HEX[digest[at] >> 4];
    text += HEX[digest[at] & 0xf];
  }
  return text;
}

bool signature_matches(std::string_view secret, std::string_view body,
                       std::optional<std::string_view> header) {
  if (!header) return false;
  // Empty when the HMAC failed; that must be refused explicitly, or an empty header would match
  // it. The sizes are compared before the bytes, since CRYPTO_memcmp reads the same length from
  // both sides.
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
  // A ping is answered once its signature holds, without its body being parsed.
  if (event == "ping") return finish(std::move(result), DeliveryVerdict::Pong);
  const bool item_event = event == "projects_v2_item";

  // The signature covers the raw body; a form's payload is decoded after.
  std::string decoded;
  std::string_view json = request.body;
  const bool form = is_form(request.content_type);
  if (form) {
    auto payload = form_field(request.body, "payload");
    if (!payload) {
      return finish(
          std::move(result),
          item_event ? DeliveryVerdict::NoPayload : DeliveryVerdict::Ignored,
          item_event ? "the form has no payload field" : "");
    }
    // `json` is only a view, so `decoded` is declared outside this block to keep the text alive
    // for the parse.
    decoded = std::move(*payload);
    json = decoded;
  }
  // A parser per thread keeps its buffers from one delivery to the next.
  thread_local simdjson::dom::parser parser;
  // Refers to the parser's memory, so it is valid only until this thread parses again.
  simdjson::dom::element root;
  const bool parsed =
      parser.parse(json.data(), json.size()).get(root) == simdjson::SUCCESS;
  // What an ignored delivery names is told too, for its log line.
  auto action = parsed ? string_at(root, "/action") : std::nullopt;
  if (action) result.action = *action;
  if (!item_event) return finish(std::move(result), DeliveryVerdict::Ignored);
  if (!parsed) {
    return finish(
        std::move(result), DeliveryVerdict::NotJson,
        form ? "the form's payload is not JSON" : "the body is not JSON");
  }
  auto item = string_at(root, "/projects_v2_item/node_id");
  if (item) result.item_id = *item;
  const auto project = string_at(root, "/projects_v2_item/project_node_id");
  // Skipped when either side is unknown: a payload without a project, or an empty
  // `project_node_id`, goes on to be recorded.
  if (project && !project_node_id.empty() && *project != project_node_id) {
    return finish(std::move(result), DeliveryVerdict::Ignored,
                  "another project");
  }
  const std::string_view delivery_id = request.delivery_id.value_or("");
  // An empty value counts as missing, for the id in the header as for the two in the payload.
  if (!item || item->empty() || !action || action->empty() ||
      delivery_id.empty()) {
    return finish(std::move(result), DeliveryVerdict::Incomplete,
                  delivery_id.empty() ? "no X-GitHub-Delivery"
                                      : "no item id or action in the payload");
  }
  // `item` and `action` can be moved from here because `result` already has its own copies. A
  // missing `updated_at` does not stop the recording; it just stays absent.
  result.delivery = sync::recipient_store::Delivery{
      .delivery_id = std::string(delivery_id),
      .item_id = std::move(*item),
      .action = std::move(*action),
      .updated_at = string_at(root, "/projects_v2_item/updated_at"),
      .received_at = received_at};
  return finish(std::move(result), DeliveryVerdict::Record);
}

}  // namespace service::sync::recipient_sync
