/*
 * Builds one line per record: the append overloads each add a "name=value " piece, picked by
 * whether the field is a text, an optional text or a list. Each piece ends in a space, and render
 * turns the last of these into the closing brace. PrintTo streams that same line.
 */
#include "support/render.hpp"

#include <ostream>

namespace service::sync::github_ingest {
namespace {

void append(std::string& out, const char* name, const std::string& text) {
  out += name;
  out += '=';
  out += quote_debug(text);
  out += ' ';
}

void append(std::string& out, const char* name,
            const std::optional<std::string>& text) {
  // A missing text prints as a bare absent, while a present text that reads "absent" is quoted, so
  // the two cannot be confused.
  if (text) {
    append(out, name, *text);
  } else {
    out += name;
    out += "=absent ";
  }
}

void append(std::string& out, const char* name,
            const std::vector<std::string>& texts) {
  // An empty list gives "name=[] ". Quoting each element keeps one text "a, b" apart from the two
  // texts "a" and "b".
  out += name;
  out += "=[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_debug(texts[i]);
  }
  out += "] ";
}

}  // namespace

std::string render(const Recipient& recipient) {
  std::string out = "{";
  append(out, "source_row_id", recipient.source_row_id);
  append(out, "discord_username", recipient.discord_username);
  append(out, "discord_user_id", recipient.discord_user_id);
  append(out, "avatar_hash", recipient.avatar_hash);
  append(out, "avatar_gh_sha", recipient.avatar_gh_sha);
  append(out, "recipient_key", recipient.recipient_key);
  append(out, "shopify_profile_url", recipient.shopify_profile_url);
  append(out, "purpose", recipient.purpose);
  append(out, "purpose_color", recipient.purpose_color);
  append(out, "vision_rx_od", recipient.vision_rx_od);
  append(out, "vision_rx_os", recipient.vision_rx_os);
  append(out, "product_names", recipient.product_names);
  append(out, "product_shopify_urls", recipient.product_shopify_urls);
  // Overwrites the space left by the last append, so at least one append must have run; otherwise
  // this would replace the opening brace.
  out.back() = '}';
  return out;
}

std::string render(const IngestWarning& warning) {
  std::string out = "{";
  append(out, "row_id", warning.row_id);
  append(out, "message", warning.message);
  out.back() = '}';
  return out;
}

void PrintTo(const Recipient& recipient, std::ostream* out) {
  *out << render(recipient);
}

void PrintTo(const IngestWarning& warning, std::ostream* out) {
  *out << render(warning);
}

}  // namespace service::sync::github_ingest
