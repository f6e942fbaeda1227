// Webhook payloads as GitHub sends them, for the tests of the sync library
// and of the server, and for the benchmarks.
#pragma once

#include <string>
#include <string_view>

namespace service::test {

// A `projects_v2_item` payload as GitHub writes one (the fields the server
// reads, and a few it does not); an empty project id is left out.
[[nodiscard]] std::string item_event_body(
    std::string_view project_node_id, std::string_view item_id,
    std::string_view action,
    std::string_view updated_at = "2026-12-20T10:00:00Z");

// `json` as GitHub's form-encoded deliveries carry it: `payload=` and the
// JSON percent-encoded.
[[nodiscard]] std::string form_payload(std::string_view json);

}  // namespace service::test
