/*
 * Answers the requests of the webhook's and the admin's HTTP servers. Each address gets a handler
 * that picks the answer by path, and whatever it turns away is counted, logged and answered in one
 * place. Health and metrics are made from the status callback and the shared counters, while
 * /changes opens the store anew for each request. The handlers keep a reference to the ServeRoutes
 * they were made from, so it must stay in place, unmoved, for as long as a server may call them.
 */
#include "serve/serve_routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "store/store_json.hpp"
#include "sync/recipient_store.hpp"
#include "sync/time_form.hpp"

namespace service::tools {
namespace {

namespace store = sync::recipient_store;
using Json = nlohmann::ordered_json;

constexpr const char* JSON_TYPE = "application/json";

// A time that is not there becomes JSON null, so the key stays in the document.
Json time_json(const std::optional<store::Time>& at) {
  return at ? Json(sync::format_utc_millis(*at)) : Json(nullptr);
}

std::string dump(const Json& document) {
  // The store holds checked UTF-8; replacing keeps dump() from throwing.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

HttpResponse not_found() { return {.status = 404, .body = "not found\n"}; }

// A request answered without a delivery's reading: counted by address and
// status, and logged (what the client sent quoted, as a delivery's fields).
HttpResponse refuse(const ServeRoutes& routes, ServeAddress address,
                    RefusedRequest kind, const HttpRequest& request,
                    HttpResponse response) {
  // Counters are optional; the log line is written either way.
  if (routes.metrics != nullptr) routes.metrics->count(address, kind);
  std::string line = address == ServeAddress::Webhook ? "request " : "admin ";
  line += log_field(request.method) + " " + log_field(request.path) +
          " host=" + log_field(request.header("host").value_or("")) +
          " status=" + std::to_string(response.status);
  routes.log.write(LogPriority::Warning, line);
  return response;
}

HttpResponse metrics_response(const ServeMetrics& metrics,
                              const std::optional<ServeStatus>& status) {
  // The pointer is into the caller's optional, which lives until the text is rendered. Without a
  // status the worker gauge is left out.
  return {.status = 200,
          .content_type = "text/plain; version=0.0.4; charset=utf-8",
          .body = render_metrics(metrics, status ? &*status : nullptr)};
}

// A quiet log keeps errors only, so with --quiet a failed delivery is still logged, while refused
// ones, being warnings, are not.
LogPriority priority_of(WebhookOutcome outcome) {
  switch (outcome) {
    case WebhookOutcome::Failed:
      return LogPriority::Error;
    case WebhookOutcome::BadSignature:
    case WebhookOutcome::TooLarge:
    case WebhookOutcome::Malformed:
    case WebhookOutcome::WrongMethod:
      return LogPriority::Warning;
    default:
      return LogPriority::Info;
  }
}

}  // namespace

// Decides by the Host header whether the admin address answers. A browser sends the name its page
// was reached by, so a foreign name that merely resolves to this machine is turned away, while IP
// literals, localhost and the configured names pass. The port is not compared: "localhost:8081" is
// checked as "localhost".
bool admin_host_allowed(std::optional<std::string_view> host,
                        const std::vector<std::string>& names) {
  if (!host) return true;  // HTTP/1.0: no browser sends none
  std::string_view name = *host;
  // An IPv6 literal stands in brackets because it has colons of its own: "[::1]:8081" is checked
  // as "::1". After the bracket only the end or a colon may follow, so "[::1]x" is refused.
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == name.npos) return false;
    const std::string literal(name.substr(1, close - 1));
    in6_addr address{};
    return inet_pton(AF_INET6, literal.c_str(), &address) == 1 &&
           (close + 1 == name.size() || name[close + 1] == ':');
  }
  name = name.substr(0, name.find(':'));
  if (name.ends_with('.')) name.remove_suffix(1);
  // inet_pton needs a terminated string, which a view into the header is not.
  const std::string literal(name);
  in_addr address{};
  if (inet_pton(AF_INET, literal.c_str(), &address) == 1) return true;
  const auto same = [&](std::string_view allowed) {
    if (allowed.ends_with('.')) allowed.remove_suffix(1);
    // A configured name that is empty, or only a dot, matches nothing; otherwise it would admit an
    // empty Host.
    return !allowed.empty() &&
           std::ranges::equal(name, allowed, [](char a, char b) {
             // Lowers ASCII letters only, whatever the locale, as host names compare without
             // regard to case.
             const auto lower = [](char c) {
               return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                           : c;
             };
             return lower(a) == lower(b);
           });
  };
  return same("localhost") || std::ranges::any_of(names, same);
}

// Answers 503 when the last reconciliation failed or is overdue, so that a probe can go by the
// status alone; the body has the same fields in both cases and tells which of the two it was.
HttpResponse health_response(const ServeStatus& status) {
  const bool healthy =
      !status.reconciliation_failed && !status.reconciliation_overdue;
  Json document = {
      {"status", healthy ? "ok" : "failing"},
      {"last_run", time_json(status.last_run)},
      {"last_reconciliation", time_json(status.last_reconciliation)},
      {"reconciliation_failed", status.reconciliation_failed},
      {"reconciliation_overdue", status.reconciliation_overdue}};
  // Told only while the store has none, so that a probe sees how long.
  if (status.no_reconciliation_since) {
    document["no_reconciliation_since"] =
        time_json(status.no_reconciliation_since);
  }
  // Told only beside a store several servers may share: which one works.
  if (status.shared) {
    document["role"] = status.working ? "works" : "waits";
    document["instance"] = status.instance;
    document["worker"] =
        status.worker.empty() ? Json(nullptr) : Json(status.worker);
  }
  return {.status = healthy ? 200u : 503u,
          .content_type = JSON_TYPE,
          .body = dump(document)};
}

HttpResponse changes_response(std::string_view store_path,
                              std::optional<std::string_view> since,
                              std::string_view store_schema) {
  // Without `since` the answer starts after run 0.
  std::int64_t after = 0;
  if (since) {
    const auto [end, failure] =
        std::from_chars(since->data(), since->data() + since->size(), after);
    // from_chars stops at the first character that is no digit, so the end is compared too: "12x"
    // is refused, as are "", "-1" and a number too large for 64 bits.
    if (since->empty() || failure != std::errc() ||
        end != since->data() + since->size() || after < 0) {
      return {.status = 400,
              .body = "since takes a run's number, such as since=0\n"};
    }
  }
  // Opened per request, read-only: a reader never waits for the worker's
  // writes (WAL), and no connection is shared between HTTP threads.
  auto opened = store::Store::open(
      store_path, {.read_only = true, .schema = std::string(store_schema)});
  const auto unavailable = [](const store::StoreError& error) {
    return HttpResponse{.status = 503, .body = error.message + "\n"};
  };
  if (!opened) return unavailable(opened.error());
  // Read before the runs: a `since` past the newest run is answered with the
  // newest, never one committed after it whose changes are not shown.
  const auto newest = opened->last_run_id();
  if (!newest) return unavailable(newest.error());
  // With the newest run at 5, since=5 and since=9 both get empty lists and last_run 5, so a client
  // that was ahead of the store polls from 5 next time.
  if (after >= *newest) {
    const Json document = {{"since", after},
                           {"last_run", *newest},
                           {"changes", Json::array()},
                           {"edits", Json::array()}};
    return {.status = 200, .content_type = JSON_TYPE, .body = dump(document)};
  }
  // The runs first: a run committed between the two reads is left for the
  // next poll, rather than its changes shown without `last_run` moving.
  auto runs = opened->runs(after);
  if (!runs) return unavailable(runs.error());
  auto changes = opened->changes_since(after);
  if (!changes) return unavailable(changes.error());
  // Takes the last run in the list as the newest, which relies on runs() giving them in ascending
  // order.
  const std::int64_t last_run = runs->empty() ? after : runs->back().id;
  std::map<std::int64_t, std::string> sources;
  for (const store::RunRecord& run : *runs) sources.emplace(run.id, run.source);
  Json list = Json::array();
  for (const store::Change& change : *changes) {
    // If runs 6 and 7 were read and run 8 was committed before the changes were, its changes stop
    // here; the answer says last_run 7, and the next poll with since=7 gets them. Breaking off,
    // rather than skipping, relies on changes ordered by run.
    if (change.run > last_run) break;
    list.push_back(change_json(change, sources));
  }
  // The edits of the same runs, every field that differs marked watched or
  // not, as in the runs' documents.
  auto edits = opened->edits({.after_run = after});
  if (!edits) return unavailable(edits.error());
  Json edit_list = Json::array();
  for (const store::Edit& edit : *edits) {
    // The edits are read later still, so the same bound keeps them to the runs that last_run
    // covers.
    if (edit.run > last_run) break;
    edit_list.push_back(edit_json(edit, sources));
  }
  const Json document = {{"since", after},
                         {"last_run", last_run},
                         {"changes", std::move(list)},
                         {"edits", std::move(edit_list)}};
  return {.status = 200, .content_type = JSON_TYPE, .body = dump(document)};
}

HttpHandler webhook_address(const ServeRoutes& routes) {
  // The reference is captured, not a copy: `routes` must outlive the handler.
  return [&routes](const HttpRequest& request) -> HttpResponse {
    if (request.path == routes.webhook_path) {
      WebhookResult result = handle_webhook(request, routes.webhook);
      if (routes.metrics != nullptr) {
        count_outcome(*routes.metrics, result.outcome);
      }
      routes.log.write(priority_of(result.outcome), webhook_log_line(result));
      // The log line above is built before the response is moved out. The move is spelled out
      // because returning a member of a local would copy it.
      return std::move(result.response);
    }
    // Another method on /healthz falls through to 404 here, where the admin address answers 405.
    if (request.path == "/healthz" && request.method == "GET") {
      return health_response(routes.status ? routes.status() : ServeStatus{});
    }
    return refuse(routes, ServeAddress::Webhook, RefusedRequest::NotFound,
                  request, not_found());
  };
}

HttpHandler admin_address(const ServeRoutes& routes) {
  return [&routes](const HttpRequest& request) -> HttpResponse {
    // Checked before the method and the path, so that a foreign Host gets the same 403 whatever it
    // asks for, health included.
    if (!admin_host_allowed(request.header("host"), routes.admin_hosts)) {
      return refuse(
          routes, ServeAddress::Admin, RefusedRequest::Forbidden, request,
          {.status = 403,
           .body = "this address answers localhost, IP addresses and the "
                   "names of --admin-host only\n"});
    }
    if (request.method != "GET") {
      return refuse(routes, ServeAddress::Admin, RefusedRequest::WrongMethod,
                    request,
                    {.status = 405,
                     .body = "only GET is served here\n",
                     .headers = {{"Allow", "GET"}}});
    }
    if (request.path == "/healthz") {
      return health_response(routes.status ? routes.status() : ServeStatus{});
    }
    // Without counters this path falls through to the 404 below.
    if (request.path == "/metrics" && routes.metrics != nullptr) {
      return metrics_response(*routes.metrics,
                              routes.status
                                  ? std::optional<ServeStatus>(routes.status())
                                  : std::nullopt);
    }
    if (request.path == "/changes") {
      return changes_response(routes.store_path, request.argument("since"),
                              routes.store_schema);
    }
    return refuse(routes, ServeAddress::Admin, RefusedRequest::NotFound,
                  request, not_found());
  };
}

// Counts and logs requests that were refused before the webhook's handler saw a body; it returns
// no response of its own. A 411 counts as a refused request, and any other status as a delivery
// that is too large.
HttpRefusal webhook_refusals(const ServeRoutes& routes) {
  return [&routes](unsigned status, const HttpRequest& request) {
    if (status == 411) {
      // The response only carries the status into the log line; the one returned is dropped.
      static_cast<void>(refuse(routes, ServeAddress::Webhook,
                               RefusedRequest::LengthRequired, request,
                               {.status = status}));
      return;
    }
    // Filled in by hand so that the refusal is counted and logged as a handled delivery is. Status
    // 0 marks a chunked body, whose size was not known beforehand and which was cut off once it
    // grew past the limit; it changes the wording of the detail.
    WebhookResult result{
        .outcome = WebhookOutcome::TooLarge,
        .response = {.status = status},
        .delivery_id =
            std::string(request.header("x-github-delivery").value_or("")),
        .event = std::string(request.header("x-github-event").value_or("")),
        .detail =
            (status == 0 ? "a chunked body grew past " : "body over ") +
            std::to_string(routes.webhook.max_body) +
            (status == 0 ? " bytes; cut off unread" : " bytes, not read")};
    if (routes.metrics != nullptr) {
      count_outcome(*routes.metrics, result.outcome);
    }
    routes.log.write(LogPriority::Warning, webhook_log_line(result));
  };
}

}  // namespace service::tools
