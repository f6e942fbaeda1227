// The source's decision on each answer, as a table of answers, and the
// cleaning of every message.
#include "sync/github_projects/answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::sync::github_projects::detail {
namespace {

namespace ingest = github_ingest;
using std::chrono::seconds;

// 2027-01-15T08:00:00Z. The waits in the table are counted from here: a date of 08:01:00 is 60 s
// away, and a reset at 1,800,000,012 is 12 s away.
const auto NOW = std::chrono::system_clock::from_time_t(1'800'000'000);
constexpr std::string_view TOKEN = "ghp_decideTOKEN";

// The decision as one line: "read", "again: PROBLEM", "wait N s" or
// "fail: ERROR".
std::string render(const Next& next) {
  // Tries the alternatives one by one; what is left must be `Fail`, since `std::get` throws on any
  // other.
  if (std::holds_alternative<ReadData>(next)) return "read";
  if (const auto* again = std::get_if<TryAgain>(&next)) {
    return "again: " + again->problem;
  }
  if (const auto* wait = std::get_if<WaitUntil>(&next)) {
    // Shown as a distance from `NOW` rather than as a time, so a row of the table can be checked
    // against its header at a glance.
    return "wait " +
           std::to_string(
               std::chrono::duration_cast<seconds>(wait->until - NOW).count()) +
           " s";
  }
  return "fail: " + ingest::debug_text(std::get<Fail>(next).error);
}

HttpResponse answer(long status, std::string body,
                    std::vector<HttpHeader> headers = {}) {
  return {.status = status, .headers = std::move(headers), .body = body};
}

TEST(Decide, EachAnswerToWhatComesNext) {
  // The reset header carries seconds since the epoch, unlike retry-after, which carries seconds to
  // wait or a date.
  const std::string reset_in_12 = std::to_string(1'800'000'012);
  const struct {
    std::string_view name;
    std::expected<HttpResponse, HttpFailure> answer;
    // Decides what NOT_FOUND means. In a read by id, an error at `nodes` concerns one id and the
    // answer is still read; an error at `repositoryOwner` means the project itself is not found,
    // and the read fails.
    bool by_id;
    std::string_view expected;
  } cases[] = {
      {"data", answer(200, R"({"data":{}})"), false, "read"},
      {"no connection", std::unexpected(HttpFailure{"refused"}), false,
       "again: refused"},
      {"5xx", answer(502, R"({"message":"Bad gateway"})"), false,
       "again: HTTP 502: Bad gateway"},
      {"401", answer(401, "{}"), false, "fail: Unauthorized"},
      {"403 without a limit", answer(403, R"({"message":"SSO"})"), false,
       "fail: Unauthorized"},
      {"403 retry-after seconds", answer(403, "{}", {{"retry-after", "30"}}),
       false, "wait 30 s"},
      {"403 retry-after date",
       answer(403, "{}", {{"retry-after", "Fri, 15 Jan 2027 08:01:00 GMT"}}),
       false, "wait 60 s"},
      {"403 remaining 0",
       answer(403, "{}",
              {{"x-ratelimit-remaining", "0"},
               {"x-ratelimit-reset", reset_in_12}}),
       false, "wait 12 s"},
      {"429 without headers", answer(429, ""), false, "wait 60 s"},
      {"other status", answer(404, R"({"message":"Not Found"})"), false,
       R"(fail: Transport("HTTP 404 for page 2: Not Found"))"},
      {"not JSON", answer(200, "<html>"), false,
       R"x(fail: Transport("expected a JSON object in the answer to page 2 (The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.)"))x"},
      {"scopes", answer(200, R"({"errors":[{"type":"INSUFFICIENT_SCOPES"}]})"),
       false, "fail: Unauthorized"},
      {"forbidden", answer(200, R"({"errors":[{"type":"FORBIDDEN"}]})"), false,
       "fail: Unauthorized"},
      {"rate limited",
       answer(200, R"({"errors":[{"type":"RATE_LIMITED"}]})",
              {{"retry-after", "5"}}),
       false, "wait 5 s"},
      {"not found", answer(200, R"({"errors":[{"type":"NOT_FOUND"}]})"), false,
       "fail: NotFound"},
      {"ids not found, read by id",
       answer(
           200,
           R"({"data":{"nodes":[null]},"errors":[{"type":"NOT_FOUND","path":["nodes",0]}]})"),
       true, "read"},
      {"a project not found, read by id",
       answer(
           200,
           R"({"errors":[{"type":"NOT_FOUND","path":["repositoryOwner"]}]})"),
       true, "fail: NotFound"},
      {"other GraphQL errors",
       answer(
           200,
           R"({"errors":[{"type":"MAX_NODE_LIMIT_EXCEEDED","message":"too many"},{"message":"and more"}]})"),
       false,
       R"(fail: Transport("GitHub answered page 2 with: too many; and more"))"},
      {"the token in the data",
       answer(200, R"({"data":{"x":")" + std::string(TOKEN) + R"("}})"), false,
       R"(fail: Transport("the answer to page 2 holds the token; refusing to keep any of it"))"},
  };
  // One parser serves all the cases. A simdjson document lives in its parser only until the next
  // parse, so each decision is turned into text before the next answer is decided.
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `what` names the request in the error texts, which is why "page 2" appears in the expected
    // messages.
    const Question question{.what = "page 2", .token = TOKEN, .by_id = c.by_id};
    EXPECT_EQ(render(decide(c.answer, question, NOW, parser)), c.expected);
  }
}

// The expected texts with escapes are raw strings: `\x0d` there is four visible characters
// standing for one carriage return. Line breaks, terminal escapes, the bidi override and bytes
// that are not UTF-8 are spelt out like this, so that a message cannot forge a log line or steer a
// terminal, while valid letters such as "ü" stay as they are.
TEST(CleanMessage, ScrubsEscapesAndCuts) {
  const struct {
    std::string_view name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "HTTP 502: Bad gateway", "HTTP 502: Bad gateway"},
      {"token", "bearer ghp_decideTOKEN!", "bearer [token]!"},
      {"forged line", "a\r\nERROR: b", R"(a\x0d\x0aERROR: b)"},
      {"terminal escapes", "\x1b[2J\x1b]0;title\x07",
       R"(\x1b[2J\x1b]0;title\x07)"},
      {"bidi override", "abc\u202Edef", R"(abc\u{202e}def)"},
      {"invalid UTF-8", "a\xff\xc3", R"(a\xff\xc3)"},
      {"UTF-8 kept", "Grüße, ✓", "Grüße, ✓"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_message(c.text, TOKEN), c.expected);
  }
  // The ellipsis comes on top of the limit: the result is `MAX_MESSAGE_BYTES` letters and then the
  // three bytes of "…".
  const std::string cut = clean_message(std::string(1'000'053, 'x'), TOKEN);
  EXPECT_EQ(cut, std::string(MAX_MESSAGE_BYTES, 'x') + "…");
}

}  // namespace
}  // namespace service::sync::github_projects::detail
