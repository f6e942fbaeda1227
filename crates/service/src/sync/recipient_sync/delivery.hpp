// A webhook delivery from GitHub, checked and read: what a service with an
// HTTP server of its own calls with the raw body and three headers, before
// it records the delivery. The signature is checked over the raw bytes, in
// constant time, before the body is parsed.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/recipient_store/delivery_journal.hpp"

namespace service::sync::recipient_sync {

// One delivery as it arrived: the raw body and the headers that count,
// each absent when not sent.
struct DeliveryRequest {
  std::string_view body{};
  std::optional<std::string_view> signature{};    // X-Hub-Signature-256
  std::optional<std::string_view> event{};        // X-GitHub-Event
  std::optional<std::string_view> delivery_id{};  // X-GitHub-Delivery
  // Content-Type: `application/x-www-form-urlencoded` carries the JSON in
  // the form's `payload` field; anything else is read as JSON.
  std::optional<std::string_view> content_type{};
};

enum class DeliveryVerdict {
  Record,        // an item event of the project: `delivery` is to record
  Pong,          // GitHub's ping, signed
  Ignored,       // another project, or another kind of event
  BadSignature,  // the signature is missing or wrong; nothing else was read
  NotJson,       // signed, but the body (or the form's payload) is not JSON
  NoPayload,     // signed, form-encoded, but with no `payload` field
  Incomplete,    // no delivery id, item id or action
};

// What the delivery says, and why it is not recorded when it is not.
struct ReadDelivery {
  DeliveryVerdict verdict{DeliveryVerdict::BadSignature};
  // The payload's, once the signature held, also when it is ignored.
  std::string action{};
  std::string item_id{};  // the item's node id, once the signature held
  std::string detail{};   // why it is refused or ignored; never the body
  // With Record: the delivery to hand to the journal.
  std::optional<sync::recipient_store::Delivery> delivery{};
};

// Checks `request` against `secret` and reads it as an item event of the
// project `project_node_id`, or of any project while that is empty (not yet
// known: a read by id then tells); `received_at` goes into the delivery. A
// payload that names no project is recorded by its item's id: whoever reads
// the item by id keeps it only if it is the project's.
[[nodiscard]] ReadDelivery read_delivery(
    const DeliveryRequest& request, std::string_view secret,
    std::string_view project_node_id, sync::recipient_store::Time received_at);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`, as
// GitHub signs a delivery; empty when OpenSSL cannot compute it.
[[nodiscard]] std::string webhook_signature(std::string_view secret,
                                            std::string_view body);
// Whether `header` is that signature, compared in constant time.
[[nodiscard]] bool signature_matches(std::string_view secret,
                                     std::string_view body,
                                     std::optional<std::string_view> header);

// The value of the field `name` of an `application/x-www-form-urlencoded`
// body, decoded ('+' a space, %XX a byte); nothing when it is absent.
[[nodiscard]] std::optional<std::string> form_field(std::string_view body,
                                                    std::string_view name);

}  // namespace service::sync::recipient_sync
