#include "sync/github_projects/endpoint.hpp"

#include <charconv>

#include "sync/github_ingest/text.hpp"

namespace service::sync::github_projects::detail {
namespace {

bool is_loopback_host(std::string_view host) {
  if (github_ingest::ascii_lowercase_equals(host, "localhost") ||
      host == "[::1]") {
    return true;
  }
  // Dotted IPv4 in 127.0.0.0/8, four decimal parts of at most 255.
  int parts = 0;
  bool first_is_127 = false;
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    int value = 0;
    const auto [end, error] =
        std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc{} ||
        end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (parts == 0) first_is_127 = value == 127;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first_is_127;
}

}  // namespace

std::optional<int> project_number(std::string_view text) {
  int number = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character it cannot use, so "12a" yields 12 with `end` short of
  // the text; comparing `end` rejects it.
  if (text.empty() || error != std::errc{} ||
      end != text.data() + text.size() || text[0] == '-' || text[0] == '+' ||
      number <= 0) {
    return std::nullopt;
  }
  return number;
}

std::expected<std::string, std::string> graphql_url(std::string_view endpoint) {
  const std::string scheme_less =
      github_ingest::ascii_lowercase(endpoint.substr(0, 8));
  const bool https = scheme_less.starts_with("https://");
  const bool http = scheme_less.starts_with("http://");
  if (!https && !http) {
    return std::unexpected("the endpoint " + std::string(endpoint) +
                           " is not an https:// URL");
  }
  std::string_view rest = endpoint.substr(https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo may hold a colon, so it goes before the port is cut off: user:pw@host:8080 becomes
  // host:8080, then host.
  if (const std::size_t at = authority.rfind('@'); at != authority.npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // Without a closing bracket, npos + 1 wraps to 0 and the host becomes empty, which is refused
    // below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) {
    return std::unexpected("the endpoint " + std::string(endpoint) +
                           " names no host");
  }
  if (http && !is_loopback_host(host)) {
    return std::unexpected(
        "refusing plain HTTP to " + std::string(host) +
        ": the token would travel in the clear; use an https:// endpoint");
  }
  std::string url(endpoint);
  while (url.ends_with('/')) url.pop_back();
  return url + "/graphql";
}

}  // namespace service::sync::github_projects::detail
