// The delivery's check and reading, as a service with an HTTP server of its
// own calls them: the signature over the raw body, then what the payload
// says, without sockets or a journal.
#include "sync/recipient_sync/delivery.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "support/webhook_payloads.hpp"

namespace service::sync::recipient_sync {
namespace {

namespace store = sync::recipient_store;

constexpr std::string_view SECRET = "webhook secret";
constexpr std::string_view PROJECT = "PVT_kwDOproject";

// The signature is "sha256=" followed by the lower-case hex of an HMAC-SHA256 over the body, keyed
// with the secret, which is the first of the two arguments. The header has to equal that text
// exactly, its prefix, length and letter case included.
TEST(WebhookSignature, MatchesGitHubsDocumentedExample) {
  EXPECT_EQ(webhook_signature("It's a Secret to Everybody", "Hello, World!"),
            "sha256="
            "757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17");
  const std::string good = webhook_signature(SECRET, "body");
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool matches;
  };
  const Case cases[] = {
      {"the signature", good, true},
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"another body's", webhook_signature(SECRET, "body2"), false},
      {"another secret's", webhook_signature("other", "body"), false},
      {"upper-case hex",
       "sha256=" +
           [&] {
             // "sha256=" is 7 characters, so substr(7) leaves the 64 hex digits. Only these are
             // raised here; the prefix stays as it was, so the row shows that the case of the
             // digits alone is enough to refuse.
             std::string hex = good.substr(7);
             for (char& c : hex) c = static_cast<char>(std::toupper(c));
             return hex;
           }(),
       false},
      {"without its prefix", good.substr(7), false},
      {"SHA-1's header form", "sha1=" + good.substr(7), false},
      {"one digit short", good.substr(0, good.size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signature_matches(SECRET, "body", c.header), c.matches);
  }
}

// An item event's payload as GitHub sends it.
std::string item_body(std::string_view project, std::string_view item,
                      std::string_view action) {
  return test::item_event_body(project, item, action, "2026-12-20T11:12:13Z");
}

// A ping or an issues event needs no item, while an item event must bring JSON with an item id and
// an action, and a delivery id beside it. Another project's item is ignored, a verdict apart from
// those for a faulty request.
TEST(ReadDelivery, TellsWhatToRecordAndWhyNot) {
  const std::string created = item_body(PROJECT, "PVTI_a", "created");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> signature;  // nullopt: the right one
    std::optional<std::string_view> event;
    std::optional<std::string_view> delivery_id;
    DeliveryVerdict verdict;
    std::string detail;
  };
  const Case cases[] = {
      {"an item event of the project", created, std::nullopt,
       "projects_v2_item", "d-1", DeliveryVerdict::Record, ""},
      {"ping", "{}", std::nullopt, "ping", "d-1", DeliveryVerdict::Pong, ""},
      {"another kind of event", R"({"a":1})", std::nullopt, "issues", "d-1",
       DeliveryVerdict::Ignored, ""},
      {"another project's item", item_body("PVT_other", "PVTI_a", "edited"),
       std::nullopt, "projects_v2_item", "d-1", DeliveryVerdict::Ignored,
       "another project"},
      {"a wrong signature", created, "sha256=00", "projects_v2_item", "d-1",
       DeliveryVerdict::BadSignature, "wrong signature"},
      {"a signed body that is not JSON", "{", std::nullopt, "projects_v2_item",
       "d-1", DeliveryVerdict::NotJson, "the body is not JSON"},
      {"no delivery id", created, std::nullopt, "projects_v2_item",
       std::nullopt, DeliveryVerdict::Incomplete, "no X-GitHub-Delivery"},
      {"no action", item_body(PROJECT, "PVTI_a", ""), std::nullopt,
       "projects_v2_item", "d-1", DeliveryVerdict::Incomplete,
       "no item id or action in the payload"},
      // GitHub marks both ids optional: the item's id is enough.
      {"no project's id",
       R"({"action":"edited","projects_v2_item":{"node_id":"PVTI_a"}})",
       std::nullopt, "projects_v2_item", "d-1", DeliveryVerdict::Record, ""},
      {"no item id",
       R"({"action":"edited","projects_v2_item":{"project_node_id":")" +
           std::string(PROJECT) + R"("}})",
       std::nullopt, "projects_v2_item", "d-1", DeliveryVerdict::Incomplete,
       "no item id or action in the payload"},
  };
  const store::Time now{std::chrono::milliseconds(1'700'000'000'000)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing each row's own body keeps the signature right whatever the body is, so rows with bad
    // JSON or missing ids get past the signature check and fail for the reason they name.
    const std::string signature =
        c.signature.value_or(webhook_signature(SECRET, c.body));
    const ReadDelivery read = read_delivery({.body = c.body,
                                             .signature = signature,
                                             .event = c.event,
                                             .delivery_id = c.delivery_id},
                                            SECRET, PROJECT, now);
    EXPECT_EQ(read.verdict, c.verdict);
    EXPECT_EQ(read.detail, c.detail);
    // `delivery` is filled for the Record verdict alone, so a caller has to look at the verdict
    // before using it.
    EXPECT_EQ(read.delivery.has_value(), c.verdict == DeliveryVerdict::Record);
  }
  // With no signature header at all, nothing else is read.
  const ReadDelivery unsigned_read = read_delivery(
      {.body = created, .event = "projects_v2_item"}, SECRET, PROJECT, now);
  // The body is the valid `created` one, so the absent header alone gives this verdict. The detail
  // tells it from a header that is there but wrong, which shares the verdict.
  EXPECT_EQ(unsigned_read.verdict, DeliveryVerdict::BadSignature);
  EXPECT_EQ(unsigned_read.detail, "no X-Hub-Signature-256");
  EXPECT_EQ(unsigned_read.action, "");
}

// GitHub's other content type: the JSON in the form's `payload` field, the
// signature over the form as sent.
TEST(ReadDelivery, ReadsAFormEncodedDeliveryAsAJsonOne) {
  const auto form = test::form_payload;
  const std::string json = item_body(PROJECT, "PVTI_f", "edited");
  struct Case {
    const char* name;
    std::string body;
    std::string_view event;
    // The content type picks the reading, not the look of the body: the same form is accepted
    // under the form type, in capitals or not and with a parameter after it, yet refused as not
    // JSON under application/json.
    std::string_view content_type;
    DeliveryVerdict verdict;
    std::string detail;
  };
  // In "payload=%7B" the field is there and decodes to a lone brace, so it fails as JSON and not
  // as a missing field.
  const Case cases[] = {
      {"an item event", form(json), "projects_v2_item",
       "application/x-www-form-urlencoded", DeliveryVerdict::Record, ""},
      {"its type in capitals, with a parameter", form(json), "projects_v2_item",
       "Application/X-WWW-Form-Urlencoded; charset=utf-8",
       DeliveryVerdict::Record, ""},
      {"beside other fields", "a=1&" + form(json) + "&b", "projects_v2_item",
       "application/x-www-form-urlencoded", DeliveryVerdict::Record, ""},
      {"a ping", form(R"({"zen":"Keep it logically awesome."})"), "ping",
       "application/x-www-form-urlencoded", DeliveryVerdict::Pong, ""},
      {"no payload field", "a=1", "projects_v2_item",
       "application/x-www-form-urlencoded", DeliveryVerdict::NoPayload,
       "the form has no payload field"},
      {"a payload that is not JSON", "payload=%7B", "projects_v2_item",
       "application/x-www-form-urlencoded", DeliveryVerdict::NotJson,
       "the form's payload is not JSON"},
      {"a form read as JSON", form(json), "projects_v2_item",
       "application/json", DeliveryVerdict::NotJson, "the body is not JSON"},
  };
  const store::Time now{std::chrono::milliseconds(1'700'000'000'000)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature covers the form text as sent, still encoded. Decoding before the check would
    // change the bytes and make a good signature fail.
    const ReadDelivery read =
        read_delivery({.body = c.body,
                       .signature = webhook_signature(SECRET, c.body),
                       .event = c.event,
                       .delivery_id = "d-1",
                       .content_type = c.content_type},
                      SECRET, PROJECT, now);
    EXPECT_EQ(read.verdict, c.verdict);
    EXPECT_EQ(read.detail, c.detail);
    // Rows with another verdict have no delivery to dereference. The item id and time come from
    // the JSON inside the form, so they show it came through the decoding whole.
    if (c.verdict == DeliveryVerdict::Record) {
      ASSERT_TRUE(read.delivery.has_value());
      EXPECT_EQ(read.delivery->item_id, "PVTI_f");
      EXPECT_EQ(read.delivery->updated_at, "2026-12-20T11:12:13Z");
    }
  }
  // The plus and %20 each become a space, while the %2 at the end lacks its second digit and is
  // kept as it stands. The value ends at the ampersand.
  EXPECT_EQ(form_field("a=x+y%20z%2&payload", "a"), "x y z%2");
  EXPECT_EQ(form_field("a=1&payload", "payload"), "");
  // A name without an equals sign, as on the line above, counts as present; nullopt is for a name
  // not there at all, the case that gives NoPayload.
  EXPECT_EQ(form_field("a=1", "payload"), std::nullopt);
}

// What an ignored delivery names is read for its log line; a project not
// known yet keeps every project's item events.
TEST(ReadDelivery, TellsWhatAnIgnoredDeliveryNames) {
  const store::Time now{std::chrono::milliseconds(1'700'000'000'000)};
  // Only the body, the event and the project vary; the signature is right each time, so the
  // verdict turns on those three.
  const auto read = [&](std::string_view body, std::string_view event,
                        std::string_view project) {
    return read_delivery({.body = body,
                          .signature = webhook_signature(SECRET, body),
                          .event = event,
                          .delivery_id = "d-1"},
                         SECRET, project, now);
  };
  const std::string other = item_body("PVT_other", "PVTI_o", "archived");
  // An ignored delivery leaves `delivery` unset, so its action and item id have to be read from
  // the result itself.
  const ReadDelivery another = read(other, "projects_v2_item", PROJECT);
  EXPECT_EQ(another.verdict, DeliveryVerdict::Ignored);
  EXPECT_EQ(another.action, "archived");
  EXPECT_EQ(another.item_id, "PVTI_o");
  const ReadDelivery issue = read(R"({"action":"opened"})", "issues", PROJECT);
  EXPECT_EQ(issue.verdict, DeliveryVerdict::Ignored);
  EXPECT_EQ(issue.action, "opened");
  // The same body that is ignored for PROJECT above becomes a Record here: the project argument
  // alone decides between them.
  EXPECT_EQ(read(other, "projects_v2_item", "").verdict,
            DeliveryVerdict::Record);
}

TEST(ReadDelivery, TheDeliveryHoldsWhatThePayloadSays) {
  const std::string body = item_body(PROJECT, "PVTI_b", "deleted");
  const store::Time now{std::chrono::milliseconds(1'700'000'000'000)};
  const ReadDelivery read =
      read_delivery({.body = body,
                     .signature = webhook_signature(SECRET, body),
                     .event = "projects_v2_item",
                     .delivery_id = "72d3162e-cc78-11e3-81ab-4c9367dc0958"},
                    SECRET, PROJECT, now);
  ASSERT_TRUE(read.delivery.has_value());
  // The delivery id comes from the request's own field and received_at from the caller's `now`;
  // the item, the action and the update time come from the payload.
  EXPECT_EQ(read.delivery->delivery_id, "72d3162e-cc78-11e3-81ab-4c9367dc0958");
  EXPECT_EQ(read.delivery->item_id, "PVTI_b");
  EXPECT_EQ(read.delivery->action, "deleted");
  EXPECT_EQ(read.delivery->updated_at, "2026-12-20T11:12:13Z");
  EXPECT_EQ(read.delivery->received_at, now);
  EXPECT_EQ(read.item_id, "PVTI_b");
  EXPECT_EQ(read.action, "deleted");
}

}  // namespace
}  // namespace service::sync::recipient_sync
