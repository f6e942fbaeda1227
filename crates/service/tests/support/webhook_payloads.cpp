/*
 * Assembles webhook bodies by plain text appending, and form-encodes a finished JSON text for
 * deliveries that carry it as a form field.
 */
#include "support/webhook_payloads.hpp"

namespace service::test {

std::string item_event_body(std::string_view project_node_id,
                            std::string_view item_id, std::string_view action,
                            std::string_view updated_at) {
  // Each fragment ends inside an open string that the next one closes. The arguments go in
  // unescaped, so they must hold no quotes or backslashes.
  std::string body = R"({"action":")";
  body.append(action);
  body.append(R"(","projects_v2_item":{"id":17,"node_id":")");
  body.append(item_id);
  if (!project_node_id.empty()) {
    body.append(R"(","project_node_id":")");
    body.append(project_node_id);
  }
  body.append(R"(","content_node_id":"I_content","content_type":"Issue",)");
  body.append(R"("created_at":"2026-12-01T09:00:00Z","updated_at":")");
  body.append(updated_at);
  body.append(R"(","archived_at":null},"organization":{"login":"octo-org"},)");
  body.append(R"("sender":{"login":"octocat"}})");
  return body;
}

std::string form_payload(std::string_view json) {
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string form = "payload=";
  for (const char c : json) {
    // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15 below; `{` (0x7B)
    // becomes `%7B`.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      form += c;
    } else if (c == ' ') {
      // A literal plus sign takes the branch below and becomes `%2B`, which keeps it apart from a
      // space.
      form += '+';
    } else {
      form += '%';
      form += HEX[byte >> 4];
      form += HEX[byte & 0xf];
    }
  }
  return form;
}

}  // namespace service::test
