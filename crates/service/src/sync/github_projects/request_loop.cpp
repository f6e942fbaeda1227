/*
 * Sends one GraphQL query at a time and stays with it until it has an answer or a reason to stop.
 * `ask` posts the request, lets `decide` sort the outcome, then returns the `data`, fails, or
 * waits and posts the same request again. What an answer tells of the rate limit goes into the
 * caller's `ReadCost`, where `within_budget` finds it when called ahead of a later query. The
 * start, deadline, query count and parser last for the whole read; the counts of waits and
 * failures start afresh with each `ask`.
 */
#include "sync/github_projects/request_loop.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "sync/backoff.hpp"
#include "sync/github_projects/answer.hpp"
#include "sync/time_form.hpp"

namespace service::sync::github_projects::detail {
namespace {

namespace dom = simdjson::dom;
using github_ingest::SourceError;
using github_ingest::Transport;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr int MAX_RATE_LIMIT_WAITS = 3;
// Retries wait the options' backoff, doubled at each, up to this many times.
constexpr int MOST_DOUBLINGS = 16;

// The backoff's upper bound, 2^16 times the first wait: 500 ms gives 32,768,000 ms, about nine
// hours. A first wait too large to multiply gets the largest count instead, since signed overflow
// would be undefined.
milliseconds most_backoff(milliseconds first) {
  constexpr auto LARGEST = std::numeric_limits<milliseconds::rep>::max();
  return first.count() > (LARGEST >> MOST_DOUBLINGS)
             ? milliseconds(LARGEST)
             : first * (milliseconds::rep{1} << MOST_DOUBLINGS);
}
constexpr int MAX_REQUESTS = 20'000;
// The deadline of a read without one of the caller's: a base, and more per
// thousand items once their count is known.
constexpr std::chrono::minutes DEADLINE_BASE{2};
constexpr std::chrono::minutes DEADLINE_PER_THOUSAND_ITEMS{3};

// Nothing when the text does not parse as a UTC time; a time before 1970 becomes 1970, and one
// past the upper bound becomes that bound.
std::optional<system_clock::time_point> iso_time(std::string_view text) {
  const auto when = parse_utc_seconds(text);
  if (!when) return std::nullopt;
  // The clock counts nanoseconds: years far off would overflow it.
  constexpr std::chrono::sys_seconds LATEST{
      std::chrono::seconds{std::int64_t{1} << 33}};  // past the year 2200
  return system_clock::time_point(
      std::clamp(*when, std::chrono::sys_seconds{}, LATEST));
}

}  // namespace

// Members are initialized in the order they are declared: `now` reads `options_`, and `deadline_`
// is computed from `start_`, so the three must stay declared in that order.
RequestLoop::RequestLoop(HttpTransport& transport,
                         const ProjectSourceOptions& options, std::string url,
                         std::string label, ReadCost& cost,
                         std::function<std::string()> progress)
    : transport_(transport),
      options_(options),
      url_(std::move(url)),
      label_(std::move(label)),
      cost_(cost),
      progress_(std::move(progress)),
      start_(now()),
      deadline_(start_ + options.deadline.value_or(DEADLINE_BASE)) {}

// Counts from the start of the read, not from this call, and rounds up to whole thousands: 0 items
// leave 2 minutes, 1 to 1000 give 5, 1001 give 8.
void RequestLoop::set_deadline(std::size_t items) {
  if (options_.deadline) return;
  const auto thousands = static_cast<int>((items + 999) / 1000);
  deadline_ = start_ + DEADLINE_BASE + DEADLINE_PER_THOUSAND_ITEMS * thousands;
}

SourceError RequestLoop::fail(SourceError error) const {
  if (auto* transport = std::get_if<Transport>(&error)) {
    return Transport{
        clean_message("GitHub project " + label_ + ": " + transport->message,
                      options_.token)};
  }
  return error;
}

SourceError RequestLoop::fail(std::string what) const {
  return fail(Transport{what});
}

void RequestLoop::sleep(milliseconds wait) const {
  if (options_.sleep) {
    options_.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

system_clock::time_point RequestLoop::now() const {
  return options_.now ? options_.now() : system_clock::now();
}

std::string RequestLoop::deadline_text() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(deadline_ - start_);
  return std::to_string(seconds.count()) + " s";
}

SourceError RequestLoop::deadline_passed(std::string_view what) const {
  return fail("the read's deadline (" + deadline_text() + ") passed " +
              progress_() + ", asking " + std::string(what));
}

std::expected<dom::element, SourceError> RequestLoop::ask(std::string body,
                                                          std::string_view what,
                                                          long long points,
                                                          bool by_id) {
  HttpRequest request{.url = url_,
                      .headers = {{"Authorization", "bearer " + options_.token},
                                  {"User-Agent", options_.user_agent},
                                  {"Content-Type", "application/json"},
                                  {"Accept", "application/json"}},
                      .body = std::move(body),
                      .timeout = options_.request_timeout,
                      .cancelled = options_.cancelled};
  // Counted once per call, ahead of the loop, so retries do not use it up. It bounds a read whose
  // pages keep claiming that more follow.
  if (++queries_ > MAX_REQUESTS) {
    return std::unexpected(fail("more than " + std::to_string(MAX_REQUESTS) +
                                " requests for one project, at " +
                                std::string(what) +
                                "; GitHub's pages do not end"));
  }
  const Question question{
      .what = what, .token = options_.token, .by_id = by_id};
  // Failures that may pass are counted here and rate-limit waits in `waits`, so waiting out a
  // limit uses up no attempt.
  Backoff backoff(options_.backoff, most_backoff(options_.backoff));
  int waits = 0;
  for (;;) {
    const system_clock::time_point asked_at = now();
    if (asked_at >= deadline_) return std::unexpected(deadline_passed(what));
    if (called_off()) return std::unexpected(called_off_at(what));
    // A request is not to outlast the read: with 4 s left and a 15 s bound it gets 4 s. The cast
    // drops fractions, so 0.4 ms left would become 0; the lower bound makes it 1 ms.
    request.timeout = std::max(
        milliseconds(1), std::min(options_.request_timeout,
                                  std::chrono::duration_cast<milliseconds>(
                                      deadline_ - asked_at)));
    ++cost_.requests;  // retries too: each is one GitHub counts
    auto answer = transport_.post(request);
    // Called off while in flight: the transport's failure is not one to try
    // again after a wait.
    if (called_off()) return std::unexpected(called_off_at(what));
    const Next next = decide(std::move(answer), question, asked_at, parser_);
    if (const auto* data = std::get_if<ReadData>(&next)) {
      // The points count once the answer has a `data` member, even when that is null or its rate
      // limit is malformed; the first failure recorded is the one reported. `member` is empty only
      // after a failure, so it holds a value at the return.
      std::string error;
      Shape shape(error);
      auto member = shape.member(data->document, "data", "the top level");
      if (member && member->is_null()) shape.fail("an object", "data");
      if (member) {
        cost_.points += points;
        read_rate_limit(*member, shape);
      }
      if (shape.failed()) {
        return std::unexpected(
            fail(error + " in the answer to " + std::string(what)));
      }
      return *member;
    }
    if (const auto* failed = std::get_if<Fail>(&next)) {
      return std::unexpected(fail(failed->error));
    }
    milliseconds wait{0};
    if (const auto* limited = std::get_if<WaitUntil>(&next)) {
      // A reset already past counts as now, which gives a wait of zero rather than a negative one.
      // Rounding up keeps the sleep from ending just before the limit lifts.
      const auto until = std::max(limited->until, asked_at);
      wait = std::chrono::ceil<milliseconds>(until - asked_at);
      const std::string holds =
          "GitHub's rate limit holds until " + format_utc_seconds(until);
      if (until - asked_at > options_.max_rate_limit_wait) {
        return std::unexpected(
            fail(holds + ", longer than this fetch may wait (" +
                 std::to_string(options_.max_rate_limit_wait.count()) + " s)"));
      }
      // Three waits are slept out; a fourth rate-limited answer to the same question ends it.
      if (++waits > MAX_RATE_LIMIT_WAITS) {
        return std::unexpected(fail(holds + ", still, after " +
                                    std::to_string(MAX_RATE_LIMIT_WAITS) +
                                    " waits for it"));
      }
      if (until > deadline_) {
        return std::unexpected(fail(holds + ", past the read's deadline (" +
                                    deadline_text() + ", " + progress_() +
                                    ")"));
      }
    } else {
      const auto& problem = std::get<TryAgain>(next).problem;
      // The failure is recorded first and then compared: with 3 attempts the third failure ends
      // the question, after at most two backoff sleeps.
      const milliseconds base = backoff.failed();
      if (backoff.failures() >= options_.attempts) {
        return std::unexpected(fail(problem + " (" +
                                    std::to_string(backoff.failures()) +
                                    " attempts at " + std::string(what) + ")"));
      }
      wait = with_jitter(base, options_.backoff, jitter_);
    }
    // The time is read again because the post itself took some. A wait that would end past the
    // deadline fails now instead of being slept through first.
    if (now() + wait > deadline_) return std::unexpected(deadline_passed(what));
    sleep(wait);
  }
}

bool RequestLoop::called_off() const {
  return options_.cancelled && options_.cancelled();
}

SourceError RequestLoop::called_off_at(std::string_view what) const {
  return fail("the read was called off " + progress_() + ", asking " +
              std::string(what));
}

// Copies the points left and their reset into `cost_`. An answer without `rateLimit` passes and
// leaves the earlier figures standing; a `rateLimit` that lacks a field, or has one of the wrong
// type, fails the answer.
void RequestLoop::read_rate_limit(dom::element data, Shape& shape) {
  dom::element limit;
  // GitHub Enterprise Server without rate limits answers null.
  if (data.type() != dom::element_type::OBJECT ||
      data["rateLimit"].get(limit) != simdjson::SUCCESS || limit.is_null()) {
    return;
  }
  // GitHub's own figure is read for the answer's shape; the points are the
  // rule's, counted per query in `ask`, whatever a server claims.
  std::int64_t cost = 0;
  std::int64_t remaining = 0;
  std::string_view reset;
  if (limit["cost"].get(cost) != simdjson::SUCCESS ||
      limit["remaining"].get(remaining) != simdjson::SUCCESS ||
      limit["resetAt"].get(reset) != simdjson::SUCCESS) {
    shape.fail("cost, remaining and resetAt", "data.rateLimit");
    return;
  }
  const auto reset_at = iso_time(reset);
  if (!reset_at) {
    shape.fail("a UTC time", "data.rateLimit.resetAt");
    return;
  }
  // Both are set together, after every check, so a malformed answer changes neither.
  cost_.remaining = remaining;
  cost_.reset_at = *reset_at;
}

// Lets the query go when the points left are unknown, suffice, or have no reset time. Otherwise,
// with 3 points left, 5 needed and the reset 40 s off, it sleeps 40 s under the default limit of
// 60 s, provided the deadline is no earlier; a reset 90 s off is a failure.
std::expected<void, SourceError> RequestLoop::within_budget(long long points) {
  const ReadCost& cost = cost_;
  if (!cost.remaining || *cost.remaining >= points || !cost.reset_at) {
    return {};
  }
  const system_clock::time_point at = now();
  const auto until = std::max(*cost.reset_at, at);
  if (until - at > options_.max_rate_limit_wait || until > deadline_) {
    return std::unexpected(
        fail("GitHub's rate limit leaves " + std::to_string(*cost.remaining) +
             " of the " + std::to_string(points) +
             " points the next query "
             "costs until " +
             format_utc_seconds(until) + " (" + progress_() + ")"));
  }
  sleep(std::chrono::ceil<milliseconds>(until - at));
  // Whatever GitHub says next replaces this.
  cost_.remaining.reset();
  return {};
}

}  // namespace service::sync::github_projects::detail
