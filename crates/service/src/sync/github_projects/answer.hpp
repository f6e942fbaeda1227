// What the GitHub source does with each answer: read it, try again, wait for
// a rate limit, or fail; and the one cleaning every message passes through.
// Internal to the source; not installed.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <simdjson.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sync/github_ingest/row_source.hpp"
#include "sync/github_projects/http.hpp"

namespace service::sync::github_projects::detail {

// The answer is data: `document` is its parsed body, valid until `parser`
// parses again.
struct ReadData {
  simdjson::dom::element document;
};
// No usable answer, but another attempt may bring one (after backoff).
struct TryAgain {
  std::string problem{};
};
// A rate limit holds until `until`; asking before then is wasted.
struct WaitUntil {
  std::chrono::system_clock::time_point until{};
};
// Give up with `error`; a Transport message still lacks the project's name.
struct Fail {
  github_ingest::SourceError error;
};
using Next = std::variant<ReadData, TryAgain, WaitUntil, Fail>;

// What the question was, as far as reading its answer goes.
struct Question {
  std::string_view what{};   // "page 3", for messages
  std::string_view token{};  // an answer holding it is refused
  // A read by id: NOT_FOUND errors that name an entry of `nodes` say which
  // ids are gone, rather than failing the read.
  bool by_id{false};
};

// What to do with `answer` to `question`, asked at `asked_at`. Parses the
// body with `parser`.
[[nodiscard]] Next decide(
    const std::expected<HttpResponse, HttpFailure>& answer,
    const Question& question, std::chrono::system_clock::time_point asked_at,
    simdjson::dom::parser& parser);

// When a `Retry-After` value (seconds, or an HTTP date) says to ask again.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

// The longest message the source gives, in bytes, before its "…".
inline constexpr std::size_t MAX_MESSAGE_BYTES = 400;

// `text` fit for a terminal line: the token replaced by "[token]", control,
// format (bidi) and invalid bytes escaped, and cut after MAX_MESSAGE_BYTES.
[[nodiscard]] std::string clean_message(std::string_view text,
                                        std::string_view token);

}  // namespace service::sync::github_projects::detail
