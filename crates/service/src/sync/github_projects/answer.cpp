/*
 * Turns the outcome of one HTTP exchange into the caller's next step, and makes text fit for a
 * message line. `decide` tests the outcome in a fixed order: transport failure, token in the body,
 * HTTP status, JSON parse, then the GraphQL `errors` list, which GitHub can send with status 200.
 * Wait times come from the headers through `limit_from_headers` and `retry_after`, both bounded so
 * that the clock cannot overflow. No state is kept here; the one thing shared between calls is the
 * caller's parser.
 */
#include "sync/github_projects/answer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace service::sync::github_projects::detail {
namespace {

namespace dom = simdjson::dom;
using github_ingest::NotFound;
using github_ingest::Transport;
using github_ingest::Unauthorized;
using std::chrono::system_clock;

// Rate-limit headers far in the future would overflow the clock.
constexpr long long MAX_HEADER_SECONDS = 1'000'000'000;
// GitHub asks for a minute's pause when a limit comes without a reset time.
constexpr std::chrono::seconds UNTIMED_RATE_LIMIT_WAIT{60};

// The whole text must be one decimal number: "60" gives 60, while "60s", " 60", an empty text and
// a value too large for `long long` give nothing. "-5" is accepted, so callers clamp the result.
std::optional<long long> number(std::string_view text) {
  long long value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<long long> header_number(const HttpResponse& response,
                                       std::string_view name) {
  // A missing header and an unreadable one both come out as nullopt.
  const auto value = find_header(response, name);
  return value ? number(*value) : std::nullopt;
}

// When a rate limit that the headers describe lifts, if they describe one.
std::optional<system_clock::time_point> limit_from_headers(
    const HttpResponse& response, system_clock::time_point now) {
  if (const auto after = find_header(response, "retry-after")) {
    if (auto until = retry_after(*after, now)) return until;
  }
  // An absent header is nullopt, which does not equal 0, so the limit counts as used up on an
  // explicit 0 alone.
  if (header_number(response, "x-ratelimit-remaining") == 0) {
    if (const auto reset = header_number(response, "x-ratelimit-reset")) {
      // The reset is an absolute Unix time, clamped to between 1970 and about 31 years from `now`.
      // One already past is returned as it stands.
      const auto latest = system_clock::to_time_t(now) + MAX_HEADER_SECONDS;
      return system_clock::from_time_t(
          static_cast<std::time_t>(std::clamp<long long>(*reset, 0, latest)));
    }
  }
  return std::nullopt;
}

// GitHub's "message" member of an error body, if it has one.
std::string github_message(dom::parser& parser, const std::string& body) {
  dom::element document;
  std::string_view message;
  if (parser.parse(body).get(document) != simdjson::SUCCESS ||
      document["message"].get(message) != simdjson::SUCCESS) {
    return {};
  }
  // The view points into the parser's memory, so the text is copied out. The ": " is part of the
  // result so that callers can append it unconditionally; an empty result adds nothing.
  return ": " + std::string(message);
}

// Whether a NOT_FOUND error names an entry of the `nodes` list.
bool names_a_node(dom::element error) {
  dom::array path;
  // A path such as ["nodes", 3] passes; ["nodes"] alone does not, as it names no entry.
  if (error["path"].get(path) != simdjson::SUCCESS || path.size() < 2) {
    return false;
  }
  std::string_view first;
  return path.at(0).get(first) == simdjson::SUCCESS && first == "nodes" &&
         path.at(1).is_int64();
}

// Reads every error before choosing, so their order does not matter. A rate limit outranks a
// refusal, which outranks missing nodes: FORBIDDEN beside NOT_FOUND gives Unauthorized.
Next graphql_errors(dom::array errors, const HttpResponse& response,
                    const Question& question, system_clock::time_point asked_at,
                    dom::element document) {
  bool not_found = false;
  // Starts false unless the read is by id, and one error of another kind clears it for good. An
  // empty list would leave it true, so `decide` calls this with at least one error.
  bool only_missing_nodes = question.by_id;
  bool refused = false;
  bool rate_limited = false;
  std::string messages;
  for (dom::element error : errors) {
    std::string_view type;
    std::string_view message;
    if (error["type"].get(type) != simdjson::SUCCESS) type = {};
    if (error["message"].get(message) != simdjson::SUCCESS) message = {};
    not_found |= type == "NOT_FOUND";
    only_missing_nodes &= type == "NOT_FOUND" && names_a_node(error);
    refused |= type == "INSUFFICIENT_SCOPES" || type == "FORBIDDEN";
    rate_limited |= type == "RATE_LIMITED" || type == "RATE_LIMIT";
    if (!messages.empty()) messages += "; ";
    messages += message.empty() ? std::string(type) : std::string(message);
  }
  if (rate_limited) {
    return WaitUntil{limit_from_headers(response, asked_at)
                         .value_or(asked_at + UNTIMED_RATE_LIMIT_WAIT)};
  }
  if (refused) return Fail{Unauthorized{}};
  if (only_missing_nodes) return ReadData{document};
  if (not_found) return Fail{NotFound{}};
  return Fail{Transport{"GitHub answered " + std::string(question.what) +
                        " with: " + messages}};
}

void append_escape(std::string& out, std::string_view format, unsigned value) {
  char text[16];
  const int size = std::snprintf(text, sizeof text, format.data(), value);
  out.append(text, static_cast<std::size_t>(size));
}

// The length of the UTF-8 character at the start of `text` and its code
// point, or 0 when the bytes there are no well-formed character.
std::pair<std::size_t, char32_t> utf8_char(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty.
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned lead = byte(0);
  std::size_t size = 0;
  char32_t code = 0;
  char32_t least = 0;
  if (lead < 0x80) return {1, lead};
  // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so neither is a
  // lead byte. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is U+00E9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < size) return {0, 0};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // `least` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to the
  // surrogate U+D800 and is refused too.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0, 0};
  }
  return {size, code};
}

// Characters that move the cursor, reorder a line or hide text.
bool disturbs_a_line(char32_t code) {
  // Tab and newline fall below 0x20 and count as well, which keeps a message on one line.
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C ||
         (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202E) ||
         (code >= 0x2060 && code <= 0x2069) || code == 0xFEFF;
}

}  // namespace

std::optional<system_clock::time_point> retry_after(
    std::string_view value, system_clock::time_point now) {
  // Negative seconds become 0, which means `now`.
  if (const auto seconds = number(value)) {
    return now +
           std::chrono::seconds(std::clamp(*seconds, 0LL, MAX_HEADER_SECONDS));
  }
  // The HTTP date form: "Wed, 21 Oct 2015 07:28:00 GMT".
  const std::string text(value);
  std::tm parts{};
  const char* end =
      ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // `timegm` reads the fields as UTC, whereas `mktime` would apply the local time zone. A date
  // already past gives `now`.
  const std::time_t when = ::timegm(&parts);
  if (when == -1) return std::nullopt;
  const auto latest = system_clock::to_time_t(now) + MAX_HEADER_SECONDS;
  return std::max(
      now, system_clock::from_time_t(std::clamp<std::time_t>(when, 0, latest)));
}

Next decide(const std::expected<HttpResponse, HttpFailure>& answer,
            const Question& question, system_clock::time_point asked_at,
            dom::parser& parser) {
  if (!answer) return TryAgain{answer.error().message};
  const HttpResponse& response = *answer;
  const std::string what(question.what);
  // Comes before any branch that quotes the body, so an error message cannot carry the token out.
  // An empty token would be found in every body, hence the first test.
  if (!question.token.empty() &&
      response.body.find(question.token) != std::string::npos) {
    return Fail{Transport{"the answer to " + what +
                          " holds the token; refusing to keep any of it"}};
  }
  const long status = response.status;
  if (status == 401) return Fail{Unauthorized{}};
  if (status == 403 || status == 429) {
    // A 429 is a rate limit even without usable headers and then waits 60 seconds. A 403 without
    // them is taken as refused access.
    auto until = limit_from_headers(response, asked_at);
    if (!until && status == 429) until = asked_at + UNTIMED_RATE_LIMIT_WAIT;
    if (!until) return Fail{Unauthorized{}};
    return WaitUntil{*until};
  }
  if (status >= 500) {
    return TryAgain{"HTTP " + std::to_string(status) +
                    github_message(parser, response.body)};
  }
  if (status != 200) {
    return Fail{Transport{"HTTP " + std::to_string(status) + " for " + what +
                          github_message(parser, response.body)}};
  }
  dom::element document;
  if (const auto error = parser.parse(response.body).get(document);
      error != simdjson::SUCCESS) {
    return Fail{Transport{"expected a JSON object in the answer to " + what +
                          " (" + simdjson::error_message(error) + ")"}};
  }
  dom::array errors;
  // An absent or empty `errors` list, or a document that is no object, leads to ReadData; whether
  // the expected data is there is left to the reader.
  if (document.type() == dom::element_type::OBJECT &&
      document["errors"].get(errors) == simdjson::SUCCESS &&
      errors.size() > 0) {
    return graphql_errors(errors, response, question, asked_at, document);
  }
  return ReadData{document};
}

std::string clean_message(std::string_view text, std::string_view token) {
  constexpr std::string_view PLACEHOLDER = "[token]";
  std::string out;
  out.reserve(std::min(text.size(), MAX_MESSAGE_BYTES) + 8);
  while (!text.empty()) {
    // Counts bytes written, not read, and is tested before each piece, so the last piece may run
    // past the limit: 399 bytes plus a 10-byte escape make 409 before the "…".
    if (out.size() >= MAX_MESSAGE_BYTES) {
      out += "…";
      break;
    }
    // Tested at every position before decoding, so the token is matched in its raw form. An empty
    // token would match without advancing and never end the loop.
    if (!token.empty() && text.starts_with(token)) {
      out += PLACEHOLDER;
      text.remove_prefix(token.size());
      continue;
    }
    const auto [size, code] = utf8_char(text);
    if (size == 0) {
      append_escape(out, "\\x%02x", static_cast<unsigned char>(text[0]));
      // Skips one byte only, so decoding resumes at the next: C3 28 becomes \xc3 followed by "(".
      text.remove_prefix(1);
    } else {
      if (disturbs_a_line(code)) {
        append_escape(out, code < 0x80 ? "\\x%02x" : "\\u{%x}",
                      static_cast<unsigned>(code));
      } else {
        out.append(text.substr(0, size));
      }
      text.remove_prefix(size);
    }
  }
  return out;
}

}  // namespace service::sync::github_projects::detail
