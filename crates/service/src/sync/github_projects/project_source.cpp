#include "sync/github_projects/project_source.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include "sync/backoff.hpp"
#include "sync/github_ingest/text.hpp"
#include "sync/github_projects/answer.hpp"
#include "sync/github_projects/graphql.hpp"
#include "sync/time_form.hpp"

namespace service::sync::github_projects {
namespace {

namespace dom = simdjson::dom;
using detail::FieldKind;
using detail::WantedField;
using github_ingest::IngestRow;
using github_ingest::NotFound;
using github_ingest::SourceError;
using github_ingest::Transport;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr int MAX_RATE_LIMIT_WAITS = 3;
// Retries wait the options' backoff, doubled at each, up to this many times.
constexpr int MOST_DOUBLINGS = 16;

milliseconds most_backoff(milliseconds first) {
  constexpr auto LARGEST = std::numeric_limits<milliseconds::rep>::max();
  return first.count() > (LARGEST >> MOST_DOUBLINGS)
             ? milliseconds(LARGEST)
             : first * (milliseconds::rep{1} << MOST_DOUBLINGS);
}
// A project holds at most 50,000 items; a fetch that goes on far past what
// such a project takes is a server whose pages never end.
constexpr std::size_t MAX_ITEMS = 100'000;
constexpr int MAX_REQUESTS = 20'000;
// The deadline of a read without one of the caller's: a base, and more per
// thousand items once their count is known.
constexpr std::chrono::minutes DEADLINE_BASE{2};
constexpr std::chrono::minutes DEADLINE_PER_THOUSAND_ITEMS{3};

std::optional<int> project_number(std::string_view text) {
  int number = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc{} ||
      end != text.data() + text.size() || text[0] == '-' || text[0] == '+' ||
      number <= 0) {
    return std::nullopt;
  }
  return number;
}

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

// The endpoint's GraphQL URL, or why the token may not be sent there.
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
  if (const std::size_t at = authority.rfind('@'); at != authority.npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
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

// Reading the expected shape of an answer: every step names the path it
// reached, so a surprise says what was expected and where.
class Shape {
 public:
  explicit Shape(std::string& error) : error_(error) {}

  std::optional<dom::element> member(dom::element parent, std::string_view key,
                                     std::string_view path) {
    dom::element value;
    if (parent.type() != dom::element_type::OBJECT ||
        parent[key].get(value) != simdjson::SUCCESS) {
      fail("a member \"" + std::string(key) + "\"", path);
      return std::nullopt;
    }
    return value;
  }
  std::optional<dom::object> object(dom::element value, std::string_view path) {
    dom::object out;
    if (value.get(out) != simdjson::SUCCESS) {
      fail("an object", path);
      return std::nullopt;
    }
    return out;
  }
  std::optional<dom::array> array(dom::element value, std::string_view path) {
    dom::array out;
    if (value.get(out) != simdjson::SUCCESS) {
      fail("an array", path);
      return std::nullopt;
    }
    return out;
  }
  std::optional<std::string_view> text(dom::element value,
                                       std::string_view path) {
    std::string_view out;
    if (value.get(out) != simdjson::SUCCESS) {
      fail("a string", path);
      return std::nullopt;
    }
    return out;
  }
  std::optional<bool> boolean(dom::element value, std::string_view path) {
    bool out = false;
    if (value.get(out) != simdjson::SUCCESS) {
      fail("a boolean", path);
      return std::nullopt;
    }
    return out;
  }
  void fail(std::string_view what, std::string_view path) {
    if (error_.empty()) {
      error_ = "expected " + std::string(what) + " at " + std::string(path);
    }
  }
  bool failed() const { return !error_.empty(); }

 private:
  std::string& error_;
};

// A number as GitHub's board shows it: whole numbers without ".0".
std::string number_text(double value) {
  char text[64];
  std::to_chars_result result{};
  if (std::isfinite(value) && value == std::trunc(value) &&
      std::fabs(value) < 9007199254740992.0) {
    result = std::to_chars(text, text + sizeof text, value,
                           std::chars_format::fixed, 0);
  } else {
    result = std::to_chars(text, text + sizeof text, value);
  }
  return std::string(text, result.ptr);
}

struct PageInfo {
  bool has_next{false};
  std::string end_cursor{};
};

// A nested list that reported more entries than its first page held.
struct MoreOfList {
  std::size_t row{0};
  std::string field{};
  std::string cursor{};
};

std::optional<system_clock::time_point> iso_time(std::string_view text) {
  const auto when = parse_utc_seconds(text);
  if (!when) return std::nullopt;
  // The clock counts nanoseconds: years far off would overflow it.
  constexpr std::chrono::sys_seconds LATEST{
      std::chrono::seconds{std::int64_t{1} << 33}};  // past the year 2200
  return system_clock::time_point(
      std::clamp(*when, std::chrono::sys_seconds{}, LATEST));
}

std::string count_text(std::size_t count, std::string_view one,
                       std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// A read by id whose answers bring a new field list each time asks again at
// most this often: fields that change faster than a batch is read.
constexpr int MAX_FIELD_CHANGES = 3;

}  // namespace

namespace detail {

// What the source knows of a project's fields, from its fields query or the
// fields that come with a read by id; kept between reads by id.
struct KnownFields {
  std::string target{};  // "OWNER/NUMBER" as asked
  std::string project_id{};
  std::vector<WantedField> wanted{};
  std::unordered_set<std::string> field_names{};  // every field's
  std::vector<std::string> unreadable{};          // wanted, of kinds not read

  friend bool operator==(const KnownFields&, const KnownFields&) = default;
};

}  // namespace detail

namespace {

// What the source learns of the project before it asks for items.
struct ProjectInfo {
  detail::KnownFields known{};
  std::vector<std::string> aliases{};  // "f0", "f1", ...: one per wanted field
  std::size_t total_items{0};
};

// The state of one fetch: its rows so far and what is still to be asked.
class Fetch {
 public:
  Fetch(HttpTransport& transport, const ProjectSourceOptions& options,
        std::string url, std::string label)
      : transport_(transport),
        options_(options),
        url_(std::move(url)),
        label_(std::move(label)),
        start_(now()),
        deadline_(start_ + options.deadline.value_or(DEADLINE_BASE)) {}

  std::expected<ProjectFetch, SourceError> whole(std::string_view owner,
                                                 int number);
  // `known`: the fields a read before learnt, if any; used instead of
  // asking them, and checked against those each answer brings.
  std::expected<ProjectFetch, SourceError> by_id(
      std::string_view owner, int number, std::span<const std::string> ids,
      const detail::KnownFields* known);
  // The fields this fetch learnt or found changed, for the next read by id.
  [[nodiscard]] const detail::KnownFields* learned() const {
    return learned_ ? &info_.known : nullptr;
  }

 private:
  // `points`: what the query costs by GitHub's rule, counted once answered.
  std::expected<dom::element, SourceError> ask(std::string body,
                                               std::string_view what,
                                               long long points,
                                               bool by_id = false);
  std::expected<void, SourceError> learn_fields(std::string_view owner,
                                                int number);
  // The wanted fields among a project's field `nodes` at `path`; `what`
  // names the answer for a failure.
  std::expected<detail::KnownFields, SourceError> fields_of(
      dom::array nodes, const std::string& path, std::string_view what);
  // The fields a read by id's answer brings, as of the project asked.
  std::expected<detail::KnownFields, SourceError> answered_fields(
      dom::element data, std::string_view what);
  void take(detail::KnownFields known);
  std::expected<void, SourceError> within_budget(long long points);
  void read_rate_limit(dom::element document, Shape& shape);
  std::expected<std::optional<std::string>, SourceError> read_items_page(
      dom::element data);
  std::expected<void, SourceError> read_nodes(dom::element data,
                                              std::span<const std::string> ids,
                                              std::string_view what);
  void read_item(dom::element item, const std::string& path, Shape& shape);
  void read_value(dom::element value, const WantedField& field, std::size_t row,
                  const std::string& path, Shape& shape);
  // Appends the entries of `list` to `out`; records a further page.
  void read_list(dom::element list, std::size_t row, const std::string& field,
                 const std::string& path, Shape& shape, std::string& out);
  std::optional<PageInfo> page_info(dom::element connection,
                                    const std::string& path, Shape& shape);
  std::expected<void, SourceError> finish_pending();
  std::expected<void, SourceError> no_token_in_rows(std::size_t first_row);
  std::expected<void, SourceError> each_item_once();

  void sleep(milliseconds wait) const {
    if (options_.sleep) {
      options_.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  system_clock::time_point now() const {
    return options_.now ? options_.now() : system_clock::now();
  }
  // Every failure leaves through here: named for the project, the token
  // scrubbed, outside text escaped and cut.
  SourceError fail(SourceError error) const {
    if (auto* transport = std::get_if<Transport>(&error)) {
      return Transport{detail::clean_message(
          "GitHub project " + label_ + ": " + transport->message,
          options_.token)};
    }
    return error;
  }
  SourceError fail(std::string what) const { return fail(Transport{what}); }
  // How far the read got, for a message that ends it early.
  std::string progress() const;
  std::string deadline_text() const;  // "180 s"
  SourceError deadline_passed(std::string_view what) const;
  // The caller gave the read up: asked before each request and after it.
  // The read's deadline for `items`, unless the caller set one.
  void set_deadline(std::size_t items) {
    if (options_.deadline) return;
    const auto thousands = static_cast<int>((items + 999) / 1000);
    deadline_ =
        start_ + DEADLINE_BASE + DEADLINE_PER_THOUSAND_ITEMS * thousands;
  }
  bool called_off() const;
  SourceError called_off_at(std::string_view what) const;

  HttpTransport& transport_;
  const ProjectSourceOptions& options_;
  std::string url_;
  std::string label_;
  dom::parser parser_;
  std::minstd_rand jitter_{std::random_device{}()};
  system_clock::time_point start_;
  system_clock::time_point deadline_;
  int pages_{0};
  int queries_{0};            // retries of one counted once
  std::size_t asked_ids_{0};  // a read by id: the ids asked so far
  std::size_t total_ids_{0};
  bool reading_by_id_{false};
  bool learned_{false};  // info_.known is new: asked, or changed

  ProjectInfo info_;
  ProjectFetch result_;
  std::vector<MoreOfList> more_lists_;
};

std::string Fetch::progress() const {
  if (pages_ == 0 && asked_ids_ == 0) return "before any item";
  if (reading_by_id_) {
    return "after " + std::to_string(asked_ids_) + " of " +
           count_text(total_ids_, "id", "ids");
  }
  return "at page " + std::to_string(std::max(pages_, 1)) + ", after " +
         std::to_string(result_.rows.size()) + " of " +
         count_text(info_.total_items, "item", "items");
}

std::string Fetch::deadline_text() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(deadline_ - start_);
  return std::to_string(seconds.count()) + " s";
}

SourceError Fetch::deadline_passed(std::string_view what) const {
  return fail("the read's deadline (" + deadline_text() + ") passed " +
              progress() + ", asking " + std::string(what));
}

std::expected<dom::element, SourceError> Fetch::ask(std::string body,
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
  if (++queries_ > MAX_REQUESTS) {
    return std::unexpected(fail("more than " + std::to_string(MAX_REQUESTS) +
                                " requests for one project, at " +
                                std::string(what) +
                                "; GitHub's pages do not end"));
  }
  const detail::Question question{
      .what = what, .token = options_.token, .by_id = by_id};
  Backoff backoff(options_.backoff, most_backoff(options_.backoff));
  int waits = 0;
  for (;;) {
    const system_clock::time_point asked_at = now();
    if (asked_at >= deadline_) return std::unexpected(deadline_passed(what));
    if (called_off()) return std::unexpected(called_off_at(what));
    request.timeout = std::max(
        milliseconds(1), std::min(options_.request_timeout,
                                  std::chrono::duration_cast<milliseconds>(
                                      deadline_ - asked_at)));
    ++result_.cost.requests;  // retries too: each is one GitHub counts
    auto answer = transport_.post(request);
    // Called off while in flight: the transport's failure is not one to try
    // again after a wait.
    if (called_off()) return std::unexpected(called_off_at(what));
    const detail::Next next =
        detail::decide(std::move(answer), question, asked_at, parser_);
    if (const auto* data = std::get_if<detail::ReadData>(&next)) {
      std::string error;
      Shape shape(error);
      auto member = shape.member(data->document, "data", "the top level");
      if (member && member->is_null()) shape.fail("an object", "data");
      if (member) {
        result_.cost.points += points;
        read_rate_limit(*member, shape);
      }
      if (shape.failed()) {
        return std::unexpected(
            fail(error + " in the answer to " + std::string(what)));
      }
      return *member;
    }
    if (const auto* failed = std::get_if<detail::Fail>(&next)) {
      return std::unexpected(fail(failed->error));
    }
    milliseconds wait{0};
    if (const auto* limited = std::get_if<detail::WaitUntil>(&next)) {
      const auto until = std::max(limited->until, asked_at);
      wait = std::chrono::ceil<milliseconds>(until - asked_at);
      const std::string holds =
          "GitHub's rate limit holds until " + format_utc_seconds(until);
      if (until - asked_at > options_.max_rate_limit_wait) {
        return std::unexpected(
            fail(holds + ", longer than this fetch may wait (" +
                 std::to_string(options_.max_rate_limit_wait.count()) + " s)"));
      }
      if (++waits > MAX_RATE_LIMIT_WAITS) {
        return std::unexpected(fail(holds + ", still, after " +
                                    std::to_string(MAX_RATE_LIMIT_WAITS) +
                                    " waits for it"));
      }
      if (until > deadline_) {
        return std::unexpected(fail(holds + ", past the read's deadline (" +
                                    deadline_text() + ", " + progress() + ")"));
      }
    } else {
      const auto& problem = std::get<detail::TryAgain>(next).problem;
      const milliseconds base = backoff.failed();
      if (backoff.failures() >= options_.attempts) {
        return std::unexpected(fail(problem + " (" +
                                    std::to_string(backoff.failures()) +
                                    " attempts at " + std::string(what) + ")"));
      }
      wait = with_jitter(base, options_.backoff, jitter_);
    }
    if (now() + wait > deadline_) return std::unexpected(deadline_passed(what));
    sleep(wait);
  }
}

bool Fetch::called_off() const {
  return options_.cancelled && options_.cancelled();
}

SourceError Fetch::called_off_at(std::string_view what) const {
  return fail("the read was called off " + progress() + ", asking " +
              std::string(what));
}

void Fetch::read_rate_limit(dom::element data, Shape& shape) {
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
  result_.cost.remaining = remaining;
  result_.cost.reset_at = *reset_at;
}

std::expected<void, SourceError> Fetch::within_budget(long long points) {
  const ReadCost& cost = result_.cost;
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
             format_utc_seconds(until) + " (" + progress() + ")"));
  }
  sleep(std::chrono::ceil<milliseconds>(until - at));
  // Whatever GitHub says next replaces this.
  result_.cost.remaining.reset();
  return {};
}

std::expected<void, SourceError> Fetch::learn_fields(std::string_view owner,
                                                     int number) {
  auto data = ask(detail::fields_request(owner, number), "the project's fields",
                  detail::fields_points());
  if (!data) return std::unexpected(data.error());
  std::string error;
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(
        fail(error + " in the answer to the project's fields"));
  };
  auto owner_element = shape.member(*data, "repositoryOwner", "data");
  if (!owner_element) return failed();
  if (owner_element->is_null()) return std::unexpected(NotFound{});
  dom::element project;
  if ((*owner_element)["projectV2"].get(project) != simdjson::SUCCESS ||
      project.is_null()) {
    // An owner that is neither user nor organization has no projects.
    return std::unexpected(NotFound{});
  }
  const std::string path = "data.repositoryOwner.projectV2";
  auto id = shape.member(project, "id", path);
  auto id_text = id ? shape.text(*id, path + ".id") : std::nullopt;
  auto fields = shape.member(project, "fields", path);
  auto nodes_element =
      fields ? shape.member(*fields, "nodes", path + ".fields") : std::nullopt;
  auto nodes = nodes_element
                   ? shape.array(*nodes_element, path + ".fields.nodes")
                   : std::nullopt;
  auto items = shape.member(project, "items", path);
  auto total = items ? shape.member(*items, "totalCount", path + ".items")
                     : std::nullopt;
  std::uint64_t total_items = 0;
  if (total && total->get(total_items) != simdjson::SUCCESS) {
    shape.fail("a count", path + ".items.totalCount");
  }
  if (shape.failed()) return failed();
  auto known =
      fields_of(*nodes, path + ".fields.nodes", "the project's fields");
  if (!known) return std::unexpected(known.error());
  known->project_id = std::string(*id_text);
  take(std::move(*known));
  info_.total_items =
      static_cast<std::size_t>(std::min<std::uint64_t>(total_items, MAX_ITEMS));
  return {};
}

std::expected<detail::KnownFields, SourceError> Fetch::fields_of(
    dom::array nodes, const std::string& path, std::string_view what) {
  std::string error;
  Shape shape(error);
  detail::KnownFields known{.target = label_,
                            .project_id = info_.known.project_id};
  std::vector<WantedField> all;
  std::size_t index = 0;
  for (dom::element field : nodes) {
    const std::string field_path = path + "[" + std::to_string(index++) + "]";
    std::string_view name;
    std::string_view data_type;
    // Only fields common to every kind have a name; others are none of ours.
    if (field.type() != dom::element_type::OBJECT ||
        field["name"].get(name) != simdjson::SUCCESS) {
      continue;
    }
    if (field["dataType"].get(data_type) != simdjson::SUCCESS) {
      shape.fail("a member \"dataType\"", field_path);
      return std::unexpected(
          fail(error + " in the answer to " + std::string(what)));
    }
    // Unreadable fields' names reach the caller's notices.
    if (!options_.token.empty() &&
        name.find(options_.token) != std::string_view::npos) {
      return std::unexpected(
          fail("a field's name holds the token; refusing to keep any of it"));
    }
    known.field_names.emplace(name);
    all.push_back({std::string(name), detail::field_kind(data_type)});
  }
  const auto wanted = [&](const WantedField& field) {
    const auto& columns = options_.columns;
    const auto asked = [&](std::string_view name) {
      return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    // A single select's colour cell is its own; asking for it asks for it.
    return columns.empty() || asked(field.name) ||
           (field.kind == FieldKind::SingleSelect &&
            !known.field_names.contains(field.name + "_color") &&
            asked(field.name + "_color"));
  };
  for (WantedField& field : all) {
    if (!wanted(field)) continue;
    if (field.kind == FieldKind::Unreadable) {
      known.unreadable.push_back(std::move(field.name));
    } else {
      known.wanted.push_back(std::move(field));
    }
  }
  return known;
}

std::expected<detail::KnownFields, SourceError> Fetch::answered_fields(
    dom::element data, std::string_view what) {
  std::string error;
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(
        fail(error + " in the answer to " + std::string(what)));
  };
  auto project = shape.member(data, "project", "data");
  if (!project) return failed();
  // The kept id names no project now: gone, or not this token's to see.
  dom::element fields;
  if (project->type() != dom::element_type::OBJECT ||
      (*project)["fields"].get(fields) != simdjson::SUCCESS) {
    if (project->is_null() || (project->type() == dom::element_type::OBJECT &&
                               project->get_object().size() == 0)) {
      return std::unexpected(NotFound{});
    }
    shape.fail("a member \"fields\"", "data.project");
    return failed();
  }
  auto nodes_element = shape.member(fields, "nodes", "data.project.fields");
  if (!nodes_element) return failed();
  auto nodes = shape.array(*nodes_element, "data.project.fields.nodes");
  if (!nodes) return failed();
  return fields_of(*nodes, "data.project.fields.nodes", what);
}

void Fetch::take(detail::KnownFields known) {
  info_.known = std::move(known);
  info_.aliases.clear();
  for (std::size_t i = 0; i < info_.known.wanted.size(); ++i) {
    // Built apart: g++ 12 warns falsely (-Wrestrict) on "f" + to_string.
    std::string alias = "f";
    alias += std::to_string(i);
    info_.aliases.push_back(std::move(alias));
  }
  result_.project_id = info_.known.project_id;
  result_.unreadable_fields = info_.known.unreadable;
  learned_ = true;
}

std::optional<PageInfo> Fetch::page_info(dom::element connection,
                                         const std::string& path,
                                         Shape& shape) {
  const std::string info_path = path + ".pageInfo";
  auto info = shape.member(connection, "pageInfo", path);
  if (!info) return std::nullopt;
  auto has_next = shape.member(*info, "hasNextPage", info_path);
  if (!has_next) return std::nullopt;
  auto next = shape.boolean(*has_next, info_path + ".hasNextPage");
  if (!next) return std::nullopt;
  PageInfo out{.has_next = *next};
  if (*next) {
    auto cursor = shape.member(*info, "endCursor", info_path);
    if (!cursor) return std::nullopt;
    auto text = shape.text(*cursor, info_path + ".endCursor");
    if (!text) return std::nullopt;
    out.end_cursor = std::string(*text);
  }
  return out;
}

void Fetch::read_list(dom::element list, std::size_t row,
                      const std::string& field, const std::string& path,
                      Shape& shape, std::string& out) {
  if (list.is_null()) return;
  auto nodes_element = shape.member(list, "nodes", path);
  if (!nodes_element) return;
  auto nodes = shape.array(*nodes_element, path + ".nodes");
  if (!nodes) return;
  for (dom::element node : *nodes) {
    if (node.is_null()) continue;
    // Whichever member the entry has: name, login, url or a team's slug.
    for (const char* key : {"name", "login", "url", "combinedSlug"}) {
      std::string_view text;
      if (node[key].get(text) == simdjson::SUCCESS) {
        if (!out.empty()) out += ", ";
        out += text;
        break;
      }
    }
  }
  auto info = page_info(list, path, shape);
  if (info && info->has_next) {
    more_lists_.push_back({row, field, std::move(info->end_cursor)});
  }
}

void Fetch::read_value(dom::element value, const WantedField& field,
                       std::size_t row, const std::string& path, Shape& shape) {
  if (value.is_null()) return;
  std::string_view type;
  if (value.type() != dom::element_type::OBJECT ||
      value["__typename"].get(type) != simdjson::SUCCESS) {
    shape.fail("a member \"__typename\"", path);
    return;
  }
  if (type != detail::value_type_name(field.kind)) {
    shape.fail("a " + std::string(detail::value_type_name(field.kind)) +
                   " for field \"" + field.name + "\"",
               path);
    return;
  }
  const std::string& name = field.name;
  IngestRow& target = result_.rows[row];

  // The value's one member of interest: null is no value.
  const auto member = [&](std::string_view key) -> std::optional<dom::element> {
    auto element = shape.member(value, key, path);
    if (!element || element->is_null()) return std::nullopt;
    return element;
  };
  const auto member_text =
      [&](std::string_view key) -> std::optional<std::string_view> {
    auto element = member(key);
    if (!element) return std::nullopt;
    return shape.text(*element, path + "." + std::string(key));
  };
  const auto nested_text =
      [&](std::string_view key,
          std::string_view inner) -> std::optional<std::string_view> {
    auto element = member(key);
    if (!element) return std::nullopt;
    const std::string inner_path = path + "." + std::string(key);
    auto text = shape.member(*element, inner, inner_path);
    if (!text) return std::nullopt;
    return shape.text(*text, inner_path + "." + std::string(inner));
  };
  const auto list = [&](std::string_view key) {
    auto element = shape.member(value, key, path);
    if (!element) return;
    std::string joined;
    read_list(*element, row, name, path + "." + std::string(key), shape,
              joined);
    if (!joined.empty()) {
      target.fields.insert_or_assign(name, std::move(joined));
    }
  };

  std::optional<std::string_view> text;
  switch (field.kind) {
    case FieldKind::Text:
      text = member_text("text");
      break;
    case FieldKind::Number:
      if (auto number = member("number")) {
        double parsed = 0;
        if (number->get(parsed) != simdjson::SUCCESS) {
          shape.fail("a number", path + ".number");
        } else {
          target.fields.insert_or_assign(name, number_text(parsed));
        }
      }
      break;
    case FieldKind::Date:
      text = member_text("date");
      break;
    case FieldKind::SingleSelect: {
      text = member_text("name");
      std::string_view color;
      if (text && value["color"].get(color) == simdjson::SUCCESS &&
          !info_.known.field_names.contains(name + "_color")) {
        target.fields.insert_or_assign(name + "_color", std::string(color));
      }
      break;
    }
    case FieldKind::Iteration:
      text = member_text("title");
      break;
    case FieldKind::Milestone:
      text = nested_text("milestone", "title");
      break;
    case FieldKind::Repository:
      text = nested_text("repository", "nameWithOwner");
      break;
    case FieldKind::Labels:
      list("labels");
      break;
    case FieldKind::Users:
      list("users");
      break;
    case FieldKind::Reviewers:
      list("reviewers");
      break;
    case FieldKind::PullRequests:
      list("pullRequests");
      break;
    case FieldKind::Unreadable:
      break;
  }
  if (text) target.fields.insert_or_assign(name, std::string(*text));
}

// One item with its wanted values; an archived item gives no row, a hidden
// one is counted.
void Fetch::read_item(dom::element item, const std::string& path,
                      Shape& shape) {
  auto type_element = shape.member(item, "type", path);
  if (!type_element) return;
  auto type = shape.text(*type_element, path + ".type");
  if (!type) return;
  if (*type == "REDACTED") {
    ++result_.hidden_items;
    return;
  }
  auto archived_element = shape.member(item, "isArchived", path);
  if (!archived_element) return;
  auto archived = shape.boolean(*archived_element, path + ".isArchived");
  if (!archived || *archived) return;
  auto id_element = shape.member(item, "id", path);
  if (!id_element) return;
  auto id = shape.text(*id_element, path + ".id");
  if (!id) return;
  auto updated_element = shape.member(item, "updatedAt", path);
  if (!updated_element) return;
  auto updated = shape.text(*updated_element, path + ".updatedAt");
  if (!updated) return;
  const std::size_t row = result_.rows.size();
  result_.rows.push_back({.row_id = std::string(*id), .fields = {}});
  result_.updated_at.emplace_back(*updated);
  for (std::size_t i = 0; i < info_.known.wanted.size(); ++i) {
    const std::string& alias = info_.aliases[i];
    auto value = shape.member(item, alias, path);
    if (!value) return;
    read_value(*value, info_.known.wanted[i], row, path + "." + alias, shape);
    if (shape.failed()) return;
  }
}

std::expected<std::optional<std::string>, SourceError> Fetch::read_items_page(
    dom::element data) {
  std::string error;
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(
        fail(error + " in the answer to page " + std::to_string(pages_)));
  };
  auto owner = shape.member(data, "repositoryOwner", "data");
  if (!owner) return failed();
  if (owner->is_null()) return std::unexpected(NotFound{});
  dom::element project;
  if ((*owner)["projectV2"].get(project) != simdjson::SUCCESS ||
      project.is_null()) {
    return std::unexpected(NotFound{});
  }
  const std::string items_path = "data.repositoryOwner.projectV2.items";
  auto items = shape.member(project, "items", "data.repositoryOwner.projectV2");
  if (!items) return failed();
  auto nodes_element = shape.member(*items, "nodes", items_path);
  if (!nodes_element) return failed();
  auto nodes = shape.array(*nodes_element, items_path + ".nodes");
  if (!nodes) return failed();
  std::size_t index = 0;
  for (dom::element item : *nodes) {
    const std::string path =
        items_path + ".nodes[" + std::to_string(index++) + "]";
    // A page lists items; a null among them is an answer to some other
    // question, never an item fewer.
    if (!shape.object(item, path)) return failed();
    read_item(item, path, shape);
    if (shape.failed()) return failed();
  }
  auto info = page_info(*items, items_path, shape);
  if (!info) return failed();
  if (!info->has_next) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(info->end_cursor));
}

std::expected<void, SourceError> Fetch::read_nodes(
    dom::element data, std::span<const std::string> ids,
    std::string_view what) {
  std::string error;
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(
        fail(error + " in the answer to " + std::string(what)));
  };
  auto nodes_element = shape.member(data, "nodes", "data");
  if (!nodes_element) return failed();
  auto nodes = shape.array(*nodes_element, "data.nodes");
  if (!nodes) return failed();
  if (nodes->size() != ids.size()) {
    shape.fail(count_text(ids.size(), "entry", "entries"), "data.nodes");
    return failed();
  }
  std::size_t index = 0;
  for (dom::element node : *nodes) {
    const std::string& id = ids[index];
    const std::string path = "data.nodes[" + std::to_string(index++) + "]";
    // Gone (null, with a NOT_FOUND error), or a node of another kind ({}).
    dom::element project;
    std::string_view project_id;
    if (node.is_null() || (node.type() == dom::element_type::OBJECT &&
                           node.get_object().size() == 0)) {
      result_.missing_items.push_back(id);
      continue;
    }
    if (node.type() != dom::element_type::OBJECT ||
        node["project"].get(project) != simdjson::SUCCESS ||
        project["id"].get(project_id) != simdjson::SUCCESS) {
      shape.fail("an item with its project's id", path);
      return failed();
    }
    if (project_id != info_.known.project_id) {
      result_.missing_items.push_back(id);
      continue;
    }
    std::string_view node_id;
    if (node["id"].get(node_id) != simdjson::SUCCESS || node_id != id) {
      shape.fail("the item " + id, path);
      return failed();
    }
    const std::size_t rows = result_.rows.size();
    const std::size_t hidden = result_.hidden_items;
    read_item(node, path, shape);
    if (shape.failed()) return failed();
    if (result_.rows.size() == rows && result_.hidden_items == hidden) {
      result_.missing_items.push_back(id);  // archived
    }
  }
  return {};
}

std::expected<void, SourceError> Fetch::finish_pending() {
  while (!more_lists_.empty()) {
    MoreOfList more = std::move(more_lists_.back());
    more_lists_.pop_back();
    IngestRow& row = result_.rows[more.row];
    auto data =
        ask(detail::list_request(row.row_id, more.field, more.cursor),
            "the further entries of " + more.field + " on " + row.row_id,
            detail::list_points());
    if (!data) return std::unexpected(data.error());
    std::string error;
    Shape shape(error);
    std::string entries;
    if (auto node = shape.member(*data, "node", "data")) {
      if (auto value = shape.member(*node, "fieldValueByName", "data.node")) {
        bool found = false;
        for (const char* key :
             {"labels", "users", "reviewers", "pullRequests"}) {
          dom::element list;
          if (value->type() == dom::element_type::OBJECT &&
              (*value)[key].get(list) == simdjson::SUCCESS) {
            found = true;
            const std::size_t pending = more_lists_.size();
            read_list(list, more.row, more.field,
                      "data.node.fieldValueByName." + std::string(key), shape,
                      entries);
            // The same cursor again would ask for the same entries forever.
            if (more_lists_.size() > pending &&
                more_lists_.back().cursor == more.cursor) {
              shape.fail("a new cursor", "data.node.fieldValueByName." +
                                             std::string(key) + ".pageInfo");
            }
            break;
          }
        }
        if (!found) shape.fail("a list", "data.node.fieldValueByName");
      }
    }
    if (shape.failed()) return std::unexpected(fail(error));
    if (!entries.empty()) {
      std::string& cell = row.fields[more.field];
      if (!cell.empty()) cell += ", ";
      cell += entries;
    }
  }
  return {};
}

// A board lists each item once; one that comes again is from a page of some
// other read, or from cursors that go round. Sorted once at the end: a hash
// set of the ids doubled the CPU of a 50,000-item read.
std::expected<void, SourceError> Fetch::each_item_once() {
  std::vector<std::string_view> ids;
  ids.reserve(result_.rows.size());
  for (const IngestRow& row : result_.rows) ids.push_back(row.row_id);
  std::sort(ids.begin(), ids.end());
  const auto again = std::adjacent_find(ids.begin(), ids.end());
  if (again == ids.end()) return {};
  return std::unexpected(fail("the pages list the item " + std::string(*again) +
                              " more than once (" + progress() +
                              "), so they are no one board's"));
}

// A server that puts the token into its data would have it written to
// snapshots and reports.
std::expected<void, SourceError> Fetch::no_token_in_rows(
    std::size_t first_row) {
  const std::string& token = options_.token;
  if (token.empty()) return {};
  for (std::size_t i = first_row; i < result_.rows.size(); ++i) {
    const IngestRow& row = result_.rows[i];
    bool found = row.row_id.find(token) != std::string::npos ||
                 result_.updated_at[i].find(token) != std::string::npos;
    for (const auto& [name, cell] : row.fields) {
      found = found || name.find(token) != std::string::npos ||
              cell.find(token) != std::string::npos;
    }
    if (found) {
      return std::unexpected(fail("an item holds the token (" + progress() +
                                  "); refusing to keep any of it"));
    }
  }
  return {};
}

std::expected<ProjectFetch, SourceError> Fetch::whole(std::string_view owner,
                                                      int number) {
  if (auto learned = learn_fields(owner, number); !learned) {
    return std::unexpected(learned.error());
  }
  set_deadline(info_.total_items);
  const long long page_points = detail::page_points(info_.known.wanted);
  const std::size_t pages = std::max<std::size_t>(
      1, (info_.total_items + detail::ITEMS_PER_PAGE - 1) /
             detail::ITEMS_PER_PAGE);
  const long long estimate =
      result_.cost.points + static_cast<long long>(pages) * page_points;
  if (options_.max_points && estimate > *options_.max_points) {
    return std::unexpected(
        fail("reading its " + count_text(info_.total_items, "item", "items") +
             " would cost about " + std::to_string(estimate) +
             " rate-limit points, more than the " +
             std::to_string(*options_.max_points) + " allowed"));
  }
  std::optional<std::string> cursor;
  do {
    ++pages_;
    // More pages than the count promised: the estimate no longer bounds
    // what the read spends.
    if (options_.max_points && static_cast<std::size_t>(pages_) > pages &&
        result_.cost.points + page_points > *options_.max_points) {
      return std::unexpected(fail(
          "page " + std::to_string(pages_) +
          " would bring the read's cost to " +
          std::to_string(result_.cost.points + page_points) +
          " rate-limit points, more than the " +
          std::to_string(*options_.max_points) + " allowed (its count said " +
          count_text(info_.total_items, "item", "items") + ")"));
    }
    if (auto budget = within_budget(page_points); !budget) {
      return std::unexpected(budget.error());
    }
    const std::size_t first_row = result_.rows.size();
    auto data =
        ask(detail::items_request(owner, number, cursor, info_.known.wanted),
            "page " + std::to_string(pages_), page_points);
    if (!data) return std::unexpected(data.error());
    auto next = read_items_page(*data);
    if (!next) return std::unexpected(next.error());
    if (*next && *next == cursor) {
      return std::unexpected(fail("page " + std::to_string(pages_) +
                                  " gives the cursor of the page "
                                  "before it, so the pages never end"));
    }
    if (result_.rows.size() > MAX_ITEMS) {
      return std::unexpected(fail("more than " + std::to_string(MAX_ITEMS) +
                                  " items by page " + std::to_string(pages_) +
                                  ", more than a project holds"));
    }
    cursor = std::move(*next);
    if (auto finished = finish_pending(); !finished) {
      return std::unexpected(finished.error());
    }
    if (auto clean = no_token_in_rows(first_row); !clean) {
      return std::unexpected(clean.error());
    }
  } while (cursor);
  if (auto once = each_item_once(); !once) return std::unexpected(once.error());
  return std::move(result_);
}

std::expected<ProjectFetch, SourceError> Fetch::by_id(
    std::string_view owner, int number, std::span<const std::string> ids,
    const detail::KnownFields* known) {
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  reading_by_id_ = true;
  total_ids_ = unique.size();
  if (known != nullptr) {
    take(*known);
    learned_ = false;
  } else if (auto learned = learn_fields(owner, number); !learned) {
    return std::unexpected(learned.error());
  }
  set_deadline(unique.size());
  const std::size_t per_query = detail::ITEMS_PER_PAGE;
  const long long estimate =
      result_.cost.points +
      static_cast<long long>((unique.size() + per_query - 1) / per_query) *
          detail::nodes_points(info_.known.wanted);
  if (options_.max_points && estimate > *options_.max_points) {
    return std::unexpected(
        fail("reading " + count_text(unique.size(), "item", "items") +
             " would cost about " + std::to_string(estimate) +
             " rate-limit points, more than the " +
             std::to_string(*options_.max_points) + " allowed"));
  }
  // Kept fields were not asked by this fetch: a project that no longer
  // answers to their id is asked by owner and number once.
  bool asked_fields = known == nullptr;
  int field_changes = 0;
  for (std::size_t first = 0; first < unique.size(); first += per_query) {
    const std::span<const std::string> batch =
        std::span<const std::string>(unique).subspan(
            first, std::min(per_query, unique.size() - first));
    const std::size_t first_row = result_.rows.size();
    const std::string what = "ids " + std::to_string(first + 1) + " to " +
                             std::to_string(first + batch.size());
    for (;;) {
      const long long query_points = detail::nodes_points(info_.known.wanted);
      if (auto budget = within_budget(query_points); !budget) {
        return std::unexpected(budget.error());
      }
      auto data = ask(detail::nodes_request(info_.known.project_id, batch,
                                            info_.known.wanted),
                      what, query_points, true);
      auto fields = data ? answered_fields(*data, what)
                         : std::expected<detail::KnownFields, SourceError>(
                               std::unexpected(data.error()));
      if (!fields) {
        if (!std::holds_alternative<NotFound>(fields.error()) || asked_fields) {
          return std::unexpected(fields.error());
        }
        asked_fields = true;
        // Answered with NOT_FOUND for the project, which GitHub counts too.
        if (!data) result_.cost.points += query_points;
        if (auto learned = learn_fields(owner, number); !learned) {
          return std::unexpected(learned.error());
        }
        continue;
      }
      // The values were asked by the fields as they were: ask again by the
      // fields as they are.
      if (*fields != info_.known) {
        if (++field_changes > MAX_FIELD_CHANGES) {
          return std::unexpected(
              fail("the project's fields changed at each of " +
                   std::to_string(field_changes) + " answers to " + what));
        }
        take(std::move(*fields));
        continue;
      }
      if (auto read = read_nodes(*data, batch, what); !read) {
        return std::unexpected(read.error());
      }
      break;
    }
    asked_ids_ = first + batch.size();
    if (auto finished = finish_pending(); !finished) {
      return std::unexpected(finished.error());
    }
    if (auto clean = no_token_in_rows(first_row); !clean) {
      return std::unexpected(clean.error());
    }
  }
  return std::move(result_);
}

// The project's number and GraphQL URL, or why no request may be made.
std::expected<std::pair<int, std::string>, SourceError> checked_target(
    const ProjectSourceOptions& options, std::string_view owner,
    std::string_view number) {
  const auto parsed = project_number(number);
  if (!parsed) return std::unexpected(NotFound{});
  auto url = graphql_url(options.endpoint);
  if (!url) {
    return std::unexpected(Transport{
        detail::clean_message("GitHub project " + std::string(owner) + "/" +
                                  std::string(number) + ": " + url.error(),
                              options.token)});
  }
  return std::pair<int, std::string>(*parsed, std::move(*url));
}

}  // namespace

GitHubProjectSource::GitHubProjectSource(HttpTransport& transport,
                                         ProjectSourceOptions options)
    : FetchOnlyRowSource(std::string(PROJECT_SOURCE_NAME)),
      transport_(&transport),
      options_(std::move(options)) {}

std::expected<std::vector<IngestRow>, SourceError>
GitHubProjectSource::fetch_rows(std::string_view owner,
                                std::string_view number) {
  auto fetched = fetch_project(owner, number);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  std::vector<IngestRow> rows = std::move(fetched->rows);
  fetched->rows.clear();
  fetched->updated_at.clear();
  const std::lock_guard lock(mutex_);
  last_ = std::move(*fetched);
  return rows;
}

std::expected<ProjectFetch, SourceError> GitHubProjectSource::fetch_project(
    std::string_view owner, std::string_view number) const {
  auto target = checked_target(options_, owner, number);
  if (!target) return std::unexpected(std::move(target.error()));
  Fetch fetch(*transport_, options_, std::move(target->second),
              std::string(owner) + "/" + std::string(number));
  auto result = fetch.whole(owner, target->first);
  keep_fields(fetch.learned());
  return result;
}

std::expected<ProjectFetch, SourceError> GitHubProjectSource::fetch_items(
    std::string_view owner, std::string_view number,
    std::span<const std::string> ids) const {
  auto target = checked_target(options_, owner, number);
  if (!target) return std::unexpected(std::move(target.error()));
  std::string label = std::string(owner) + "/" + std::string(number);
  std::shared_ptr<const detail::KnownFields> known;
  {
    const std::lock_guard lock(mutex_);
    if (known_ && known_->target == label) known = known_;
  }
  Fetch fetch(*transport_, options_, std::move(target->second),
              std::move(label));
  auto result = fetch.by_id(owner, target->first, ids, known.get());
  keep_fields(fetch.learned());
  return result;
}

void GitHubProjectSource::keep_fields(const detail::KnownFields* fields) const {
  if (fields == nullptr) return;
  auto kept = std::make_shared<const detail::KnownFields>(*fields);
  const std::lock_guard lock(mutex_);
  known_ = std::move(kept);
}

std::size_t GitHubProjectSource::hidden_items() const {
  const std::lock_guard lock(mutex_);
  return last_.hidden_items;
}

ReadCost GitHubProjectSource::last_cost() const {
  const std::lock_guard lock(mutex_);
  return last_.cost;
}

std::vector<std::string> GitHubProjectSource::unreadable_fields() const {
  const std::lock_guard lock(mutex_);
  return last_.unreadable_fields;
}

}  // namespace service::sync::github_projects
