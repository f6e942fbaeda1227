// The webhook route without sockets: each kind of delivery and its answer,
// what it records and what it logs; the admin routes over a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve/serve_routes.hpp"
#include "serve/webhook.hpp"
#include "serve_client.hpp"
#include "sync/recipient_store.hpp"

namespace service::tools {
namespace {

namespace store = sync::recipient_store;
using testing::item_event_body;

// One key serves both sides: the context checks deliveries against it and deliver() signs with it,
// so a delivery passes the signature check unless its case asks for a wrong signature or none.
constexpr std::string_view SECRET = "webhook secret";
constexpr std::string_view PROJECT = "PVT_kwDOproject";

// What a journal would have been asked, and how it answers.
struct FakeJournal {
  // An empty answer makes the journal fail with a store error of kind Full; a set one is returned
  // as it stands, whatever was recorded before. The fake finds no duplicates itself.
  std::optional<store::Recorded> answer{store::Recorded::New};
  // What the route handed over, in order, including deliveries whose recording was then answered
  // with an error.
  std::vector<store::Delivery> recorded{};
  int notified{0};

  // The two callbacks capture this journal by pointer, so it must stay in place and outlive the
  // context. deliver() keeps to that by using the context within a single call while the test
  // still holds the journal.
  WebhookContext context() {
    return {.secret = SECRET,
            .project_node_id = PROJECT,
            .record = [this](const store::Delivery& delivery)
                -> std::expected<store::Recorded, store::StoreError> {
              // Noted before the answer is looked at, so a failing journal still counts as asked;
              // the case of the journal failing expects one recorded delivery along with its 503.
              recorded.push_back(delivery);
              if (!answer) {
                return std::unexpected(store::StoreError{
                    .kind = store::StoreErrorKind::Full,
                    .message = "j.deliveries: the disk is full"});
              }
              return *answer;
            },
            .notify = [this] { ++notified; },
            .max_body = 4096};
  }
};

// A request as a test describes it, unlike store::Delivery, which is what the route passes to the
// journal. The defaults make a correctly signed JSON POST of an item event, so a case names only
// what differs. Designated initializers must follow the order of these fields.
struct Delivery {
  std::string method{"POST"};
  std::string event{"projects_v2_item"};
  std::string delivery_id{"d-1"};
  std::string body{};
  // Wrong sends a well-formed signature made with another key, while No leaves the header out
  // altogether.
  enum class Signed { Yes, Wrong, No } signature{Signed::Yes};
  std::string content_type{"application/json"};
};

// Builds the headers and the signature for the described request and passes it straight to the
// route's handler, with the journal behind the context. Header names are written in lower case
// here.
WebhookResult deliver(const Delivery& d, FakeJournal& journal) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", d.content_type},
      {"x-github-event", d.event},
  };
  // An empty id stands for a header that was not sent, not for one sent with an empty value.
  if (!d.delivery_id.empty()) {
    headers.emplace_back("x-github-delivery", d.delivery_id);
  }
  // The signature covers the body exactly as sent, so a form-encoded delivery is signed over its
  // encoded text and not over the JSON inside it.
  if (d.signature == Delivery::Signed::Yes) {
    headers.emplace_back("x-hub-signature-256",
                         webhook_signature(SECRET, d.body));
  } else if (d.signature == Delivery::Signed::Wrong) {
    headers.emplace_back("x-hub-signature-256",
                         webhook_signature("not the secret", d.body));
  }
  // The request points to the local headers and is built from the caller's body; both live until
  // the handler has returned its result.
  const HttpRequest request{.method = d.method,
                            .path = "/webhook",
                            .headers = &headers,
                            .body = d.body};
  return handle_webhook(request, journal.context());
}

// Runs each case against a journal of its own and checks the status, the outcome, whether the
// journal was asked and whether the notification was sent. The cases also fix precedence: a ping
// with a wrong signature gets 401, not the 200 of a signed ping.
TEST(WebhookRoute, AnswersEachKindOfDelivery) {
  const std::string created = item_event_body(PROJECT, "PVTI_a", "created");
  struct Case {
    const char* name;
    Delivery delivery;
    // What the journal would say if asked. In the cases that must not reach it this stays New, so
    // a delivery recorded by mistake would show up in the recorded count.
    std::optional<store::Recorded> journal_answers;
    unsigned status;
    WebhookOutcome outcome;
    bool records;  // the journal is asked
  };
  // Each case departs from an acceptable delivery in as little as it can, so that its status has
  // one cause. The oversized body, for instance, is 4097 spaces against a max_body of 4096, one
  // byte too many, and is correctly signed, so 413 can't stem from the signature.
  const Case cases[] = {
      {"an item event of the project",
       {.body = created},
       store::Recorded::New,
       202,
       WebhookOutcome::Accepted,
       true},
      {"a delivery id recorded before",
       {.body = created},
       store::Recorded::Duplicate,
       202,
       WebhookOutcome::Duplicate,
       true},
      {"the journal failing",
       {.body = created},
       std::nullopt,
       503,
       WebhookOutcome::Failed,
       true},
      {"ping",
       {.event = "ping", .body = R"({"zen":"Keep it simple."})"},
       store::Recorded::New,
       200,
       WebhookOutcome::Pong,
       false},
      {"another project's item",
       {.body = item_event_body("PVT_other", "PVTI_a", "edited")},
       store::Recorded::New,
       204,
       WebhookOutcome::Ignored,
       false},
      {"another kind of event",
       {.event = "issues", .body = R"({"a":1})"},
       store::Recorded::New,
       204,
       WebhookOutcome::Ignored,
       false},
      {"no signature",
       {.body = created, .signature = Delivery::Signed::No},
       store::Recorded::New,
       401,
       WebhookOutcome::BadSignature,
       false},
      {"a wrong signature",
       {.body = created, .signature = Delivery::Signed::Wrong},
       store::Recorded::New,
       401,
       WebhookOutcome::BadSignature,
       false},
      {"a wrong signature on a ping",
       {.event = "ping", .body = "{}", .signature = Delivery::Signed::Wrong},
       store::Recorded::New,
       401,
       WebhookOutcome::BadSignature,
       false},
      {"signed, but not JSON",
       {.body = R"({"action":"created",)"},
       store::Recorded::New,
       400,
       WebhookOutcome::Malformed,
       false},
      {"no delivery id",
       {.delivery_id = "", .body = created},
       store::Recorded::New,
       400,
       WebhookOutcome::Malformed,
       false},
      {"no item id",
       {.body =
            R"({"action":"created","projects_v2_item":{"project_node_id":")" +
            std::string(PROJECT) + R"("}})"},
       store::Recorded::New,
       400,
       WebhookOutcome::Malformed,
       false},
      {"no action",
       {.body =
            R"({"projects_v2_item":{"node_id":"PVTI_a","project_node_id":")" +
            std::string(PROJECT) + R"("}})"},
       store::Recorded::New,
       400,
       WebhookOutcome::Malformed,
       false},
      {"a form-encoded item event",
       {.body = testing::form_payload(created),
        .content_type = std::string(testing::FORM_TYPE)},
       store::Recorded::New,
       202,
       WebhookOutcome::Accepted,
       true},
      {"a form-encoded ping",
       {.event = "ping",
        .body = testing::form_payload(R"({"zen":"Keep it simple."})"),
        .content_type = std::string(testing::FORM_TYPE)},
       store::Recorded::New,
       200,
       WebhookOutcome::Pong,
       false},
      {"a form without its payload",
       {.body = "payloads=1", .content_type = std::string(testing::FORM_TYPE)},
       store::Recorded::New,
       400,
       WebhookOutcome::Malformed,
       false},
      {"no project's id: read by the item's",
       {.body = item_event_body("", "PVTI_a", "edited")},
       store::Recorded::New,
       202,
       WebhookOutcome::Accepted,
       true},
      {"over the body's bound",
       {.body = std::string(4097, ' ')},
       store::Recorded::New,
       413,
       WebhookOutcome::TooLarge,
       false},
      {"a GET",
       {.method = "GET", .body = ""},
       store::Recorded::New,
       405,
       WebhookOutcome::WrongMethod,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new journal for each case keeps the recorded and notified counts from carrying over.
    FakeJournal journal{.answer = c.journal_answers};
    const WebhookResult result = deliver(c.delivery, journal);
    EXPECT_EQ(result.response.status, c.status);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(journal.recorded.size(), c.records ? 1u : 0u);
    // Being recorded is not enough for a notification: a duplicate and a failed recording both ask
    // the journal, yet must leave this count at 0.
    EXPECT_EQ(journal.notified, c.outcome == WebhookOutcome::Accepted ? 1 : 0);
    // Whatever the answer, the log line tells no body: neither the sender
    // named in the item events nor any other body of more than "{}".
    const std::string line = webhook_log_line(result);
    EXPECT_EQ(line.find("octocat"), std::string::npos);
    // The length check is needed, not just convenient: an empty body, as in the GET case, would be
    // found at position 0 of any line, and the search would fail the test.
    if (c.delivery.body.size() > 2) {
      EXPECT_EQ(line.find(c.delivery.body), std::string::npos) << line;
    }
  }
}

// Follows one delivery from header and payload into the journal's record, then compares the
// complete log line, so a change to the order, the quoting or the set of its fields fails here.
TEST(WebhookRoute, RecordsWhatThePayloadSays) {
  FakeJournal journal;
  const WebhookResult result =
      deliver({.delivery_id = "72d3162e-cc78-11e3-81ab-4c9367dc0958",
               .body = item_event_body(PROJECT, "PVTI_b", "deleted",
                                       "2026-12-20T11:12:13Z")},
              journal);
  // Must be an ASSERT, since front() on an empty vector is undefined.
  ASSERT_EQ(journal.recorded.size(), 1u);
  const store::Delivery& d = journal.recorded.front();
  EXPECT_EQ(d.delivery_id, "72d3162e-cc78-11e3-81ab-4c9367dc0958");
  EXPECT_EQ(d.item_id, "PVTI_b");
  EXPECT_EQ(d.action, "deleted");
  EXPECT_EQ(d.updated_at, "2026-12-20T11:12:13Z");
  // The time of receipt is not in the payload, so the test can only check that it was filled in
  // and not left at its default.
  EXPECT_NE(d.received_at, store::Time{});
  EXPECT_EQ(webhook_log_line(result),
            R"(delivery "72d3162e-cc78-11e3-81ab-4c9367dc0958" )"
            R"(event="projects_v2_item" action="deleted" item="PVTI_b" )"
            "status=202");
}

// Event and delivery id come from headers and are logged even when the signature is wrong. The
// event here carries a line break and a made-up status=202, which must neither start a second line
// nor displace the real status.
TEST(WebhookRoute, LogLineCannotBeForgedThroughAHeader) {
  FakeJournal journal;
  const WebhookResult result = deliver({.event = "ping\nstatus=202",
                                        .delivery_id = std::string(500, 'x'),
                                        .body = "{}",
                                        .signature = Delivery::Signed::Wrong},
                                       journal);
  const std::string line = webhook_log_line(result);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The id alone has 500 characters, so a line under 400 shows that the value was shortened.
  EXPECT_LT(line.size(), 400u);
  // The real status and reason close the line, whatever the header values before them contain.
  EXPECT_TRUE(line.ends_with(R"(status=401 why="wrong signature")")) << line;
}

// An ignored delivery tells what its payload names, and a redelivery says
// it is one.
TEST(WebhookRoute, LogsWhatAnIgnoredOrRepeatedDeliveryNames) {
  struct Case {
    const char* name;
    Delivery delivery;
    store::Recorded journal_answers;
    std::string line;
  };
  // The expected lines are complete, so they also fix what is left out: an item the payload
  // doesn't name appears as a dash, the reason follows only the other project's item, and
  // duplicate=yes only the redelivery.
  const Case cases[] = {
      {"another project's item",
       {.body = item_event_body("PVT_other", "PVTI_o", "archived")},
       store::Recorded::New,
       R"(delivery "d-1" event="projects_v2_item" action="archived" )"
       R"(item="PVTI_o" status=204 why="another project")"},
      {"another event",
       {.event = "issues", .body = R"({"action":"opened"})"},
       store::Recorded::New,
       R"(delivery "d-1" event="issues" action="opened" item=- status=204)"},
      {"a redelivery",
       {.body = item_event_body(PROJECT, "PVTI_a", "edited")},
       store::Recorded::Duplicate,
       R"(delivery "d-1" event="projects_v2_item" action="edited" )"
       R"(item="PVTI_a" status=202 duplicate=yes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJournal journal{.answer = c.journal_answers};
    EXPECT_EQ(webhook_log_line(deliver(c.delivery, journal)), c.line);
  }
}

// Renders counters set by hand and looks for complete pieces of the text. The time is kept in
// milliseconds and shown in seconds: 1700000000123 becomes 1700000000.123.
TEST(AdminRoutes, MetricsTellTheLastReconciliationsTimeAndEachAnswer) {
  ServeMetrics metrics;
  metrics.last_reconciliation_ms = 1'700'000'000'123;
  metrics.pings = 2;
  metrics.count(ServeAddress::Webhook, RefusedRequest::NotFound);
  metrics.count(ServeAddress::Admin, RefusedRequest::Forbidden);
  const std::string text = render_metrics(metrics);
  // The line break at the end of a sample is part of the search, so a count of 2 can't be matched
  // by 20. The 411 line was never counted above and must still appear, with the value 0.
  for (const std::string_view line : {
           "recipient_ingest_last_reconciliation_timestamp_seconds "
           "1700000000.123\n",
           "# TYPE recipient_ingest_last_reconciliation_timestamp_seconds "
           "gauge\n",
           "recipient_ingest_deliveries_total{result=\"ping\"} 2\n",
           "recipient_ingest_requests_refused_total{address=\"webhook\","
           "status=\"404\"} 1\n",
           "recipient_ingest_requests_refused_total{address=\"admin\","
           "status=\"403\"} 1\n",
           "recipient_ingest_requests_refused_total{address=\"webhook\","
           "status=\"411\"} 0\n",
           "# HELP recipient_ingest_items_read_total Project items read from "
           "GitHub, by id and in whole reads of the board.\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("seconds_since"), std::string::npos);
  // None yet: no made-up time.
  EXPECT_EQ(render_metrics(ServeMetrics{}).find("last_reconciliation"),
            std::string::npos);
}

// A server that has not reconciled yet is healthy. A failed or an overdue reconciliation is enough
// by itself for 503, even when an earlier one succeeded and its time is known.
TEST(AdminRoutes, HealthSaysWhenReconciliationFailedOrIsOverdue) {
  const store::Time at{std::chrono::milliseconds(1'797'000'000'000)};
  struct Case {
    const char* name;
    ServeStatus status;
    unsigned code;
  };
  const Case cases[] = {
      {"starting", {}, 200},
      {"reconciled", {.last_run = at, .last_reconciliation = at}, 200},
      {"failed",
       {.last_reconciliation = at, .reconciliation_failed = true},
       503},
      {"overdue",
       {.last_reconciliation = at, .reconciliation_overdue = true},
       503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = health_response(c.status);
    EXPECT_EQ(response.status, c.code);
    const auto document = nlohmann::json::parse(response.body);
    EXPECT_EQ(document["status"], c.code == 200 ? "ok" : "failing");
    // The body must show null exactly when the status holds no time, so a reader can tell "not
    // yet" from a real time.
    EXPECT_EQ(document["last_reconciliation"].is_null(),
              !c.status.last_reconciliation);
  }
  EXPECT_EQ(
      nlohmann::json::parse(health_response({.last_run = at}).body)["last_run"],
      "2026-12-11T14:40:00.000Z");
}

// Against DNS rebinding: a page whose name now points here reaches the admin
// address with its own name as Host.
TEST(AdminRoutes, AnswersOnlyLocalhostIpLiteralsAndTheNamesGiven) {
  ServeMetrics metrics;
  // Given in mixed case on purpose: the case below that sends serve.internal:8081 must match it,
  // so letter case and port don't count in the comparison.
  const ServeRoutes routes{.admin_hosts = {"Serve.Internal"},
                           .metrics = &metrics,
                           .log = {.quiet = true}};
  const HttpHandler admin = admin_address(routes);
  struct Case {
    const char* name;
    // No value means the header is not sent, which is let through; an empty string is a header
    // sent empty, which is refused.
    std::optional<std::string> host;
    unsigned status;
  };
  const Case cases[] = {
      {"IPv4 with a port", "127.0.0.1:8081", 200},
      {"the pod's address", "10.1.2.3", 200},
      {"IPv6 in brackets", "[::1]:8081", 200},
      {"IPv6 without a port", "[fd00::5]", 200},
      {"localhost", "localhost:8081", 200},
      {"localhost in capitals, rooted", "LOCALHOST.", 200},
      {"a name given", "serve.internal:8081", 200},
      {"none sent", std::nullopt, 200},
      {"another name", "attacker.example:8081", 403},
      {"a name under localhost", "evil.localhost", 403},
      {"a name that starts like an address", "127.0.0.1.nip.io", 403},
      {"an unclosed bracket", "[::1", 403},
      {"IPv6 unbracketed", "::1", 403},
      {"empty", "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.host) headers.emplace_back("host", *c.host);
    // Both methods are tried to fix the order of the checks: a refused host gets 403 even for a
    // POST, and only an accepted host gets as far as the 405 for the method.
    for (const char* method : {"GET", "POST"}) {
      const HttpResponse response =
          admin({.method = method, .path = "/healthz", .headers = &headers});
      EXPECT_EQ(response.status,
                c.status == 403 ? 403u : (method[0] == 'G' ? 200u : 405u));
      if (response.status == 405) {
        EXPECT_EQ(response.headers,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Allow", "GET"}}));
      }
    }
  }
  // Six hosts in the table are refused and each is asked with two methods, which makes 12. The 405
  // answers to accepted hosts must not be counted here.
  EXPECT_EQ(metrics.refused_requests[1][static_cast<std::size_t>(
                RefusedRequest::Forbidden)],
            2 * 6u);
}

// Builds a store of three runs: the first adds ada, the second adds grace and the third changes a
// field of ada. It then asks for what came after a given run. The answer must be strictly later
// than that run: after run 1 only grace is new.
TEST(AdminRoutes, ChangesSinceARunAndTheRunToAskWithNext) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("serve_changes_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "store.db").string();
  {
    auto opened = store::Store::open(path, {.create = true});
    ASSERT_TRUE(opened) << opened.error();
    // Each pass is one committed run. The state is read anew because the write session starts from
    // it, and the list passed on is the whole one: without the recipients already there, the
    // second run would drop ada.
    for (const char* key : {"ada", "grace"}) {
      auto state = opened->read_state();
      ASSERT_TRUE(state);
      std::vector<store::Recipient> after = state->recipients;
      after.push_back(
          {.source_row_id = std::string("PVTI_") + key, .recipient_key = key});
      auto session = opened->begin_write(*state, std::chrono::seconds(1));
      ASSERT_TRUE(session);
      ASSERT_TRUE(
          session->apply_whole({.source = "octo-org/5"}, after,
                               store::compute_changes(session->base(), after)));
      ASSERT_TRUE(session->commit());
    }
    // Run 3 edits ada's purpose only: an edit, and no change.
    auto state = opened->read_state();
    ASSERT_TRUE(state);
    std::vector<store::Recipient> after = state->recipients;
    // Relies on ada being the first recipient in the state read back; the edit checks below name
    // her key.
    after.front().purpose = "Sports";
    auto session = opened->begin_write(*state, std::chrono::seconds(1));
    ASSERT_TRUE(session);
    ASSERT_TRUE(
        session->apply_whole({.source = "octo-org/5"}, after,
                             store::compute_changes(session->base(), after)));
    ASSERT_TRUE(session->commit());
  }
  struct Case {
    const char* name;
    // Text, as a request would carry it, so that values which aren't valid run numbers can be
    // tried too; no value asks for everything.
    std::optional<std::string_view> since;
    unsigned status;
    std::vector<std::string> keys;
    std::int64_t last_run;
    // The edit belongs to run 3, so it is reported when asking from the start or after run 1, and
    // no longer after run 3.
    std::size_t edits = 0;  // ada's purpose, marked unwatched
  };
  const Case cases[] = {
      {"everything", std::nullopt, 200, {"ada", "grace"}, 3, 1},
      {"after the first run", "1", 200, {"grace"}, 3, 1},
      {"after the last", "3", 200, {}, 3},
      // Past the newest: told the newest, so that the next ask misses none.
      {"past the last", "999", 200, {}, 3},
      {"not a number", "two", 400, {}, 0},
      {"negative", "-1", 400, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = changes_response(path, c.since);
    ASSERT_EQ(response.status, c.status) << response.body;
    // A refusal carries no document to compare, so the last_run of 0 in those cases is never
    // looked at.
    if (c.status != 200) continue;
    const auto document = nlohmann::json::parse(response.body);
    std::vector<std::string> keys;
    for (const auto& change : document["changes"]) {
      keys.push_back(change["key"]);
      EXPECT_EQ(change["kind"], "new");
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(document["last_run"], c.last_run);
    // Checked apart from the changes: ada's edit must appear here and not as a second entry among
    // the changes, where the loop above accepts nothing but new recipients.
    ASSERT_EQ(document["edits"].size(), c.edits) << response.body;
    for (const auto& edit : document["edits"]) {
      EXPECT_EQ(edit["key"], "ada");
      EXPECT_EQ(edit["field"], "purpose");
      EXPECT_EQ(edit["watched"], false);
      // The purpose was never set when ada was added, so the old value is null and not an empty
      // string.
      EXPECT_EQ(edit["old"], nullptr);
      EXPECT_EQ(edit["new"], "Sports");
      EXPECT_EQ(edit["run"], 3);
    }
  }
  // The run number is valid here, so the 503 comes from the store that does not exist and not from
  // the question.
  EXPECT_EQ(changes_response((dir / "missing.db").string(), "0").status, 503u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace service::tools
