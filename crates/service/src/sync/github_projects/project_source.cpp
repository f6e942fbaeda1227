#include "sync/github_projects/project_source.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>

#include "sync/github_projects/graphql.hpp"

namespace service::sync::github_projects {
namespace {

namespace dom = simdjson::dom;
using github_ingest::IngestRow;
using github_ingest::NotFound;
using github_ingest::SourceError;
using github_ingest::Transport;
using github_ingest::Unauthorized;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr int MAX_RATE_LIMIT_WAITS = 3;
// A project holds at most 50,000 items; a fetch that goes on far past what
// such a project takes is a server whose pages never end.
constexpr std::size_t MAX_ITEMS = 100'000;
constexpr int MAX_REQUESTS = 20'000;
// Rate-limit headers far in the future would overflow the clock.
constexpr long long MAX_HEADER_SECONDS = 1'000'000'000;
// GitHub asks for a minute's pause when a limit comes without a reset time.
constexpr std::chrono::seconds UNTIMED_RATE_LIMIT_WAIT{60};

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

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost" || host == "[::1]") return true;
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
  const std::string scheme_less = lower(endpoint.substr(0, 8));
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

// Texts from outside (libcurl, GitHub, the caller's endpoint) may echo the
// token; it is replaced before such a text goes into a message.
std::string scrub(std::string text, std::string_view token) {
  constexpr std::string_view PLACEHOLDER = "[token]";
  if (token.empty()) return text;
  // Searching on after the placeholder, which may itself hold the token.
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + PLACEHOLDER.size())) {
    text.replace(at, token.size(), PLACEHOLDER);
  }
  return text;
}

std::string utc_text(system_clock::time_point when) {
  const std::time_t seconds = system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<long long> header_number(const HttpResponse& response,
                                       std::string_view name) {
  const auto value = find_header(response, name);
  if (!value) return std::nullopt;
  long long number = 0;
  const auto [end, error] =
      std::from_chars(value->data(), value->data() + value->size(), number);
  if (error != std::errc{} || end != value->data() + value->size()) {
    return std::nullopt;
  }
  return number;
}

// When a rate limit that the headers describe lifts, if they describe one.
std::optional<system_clock::time_point> limit_from_headers(
    const HttpResponse& response, system_clock::time_point now) {
  if (const auto after = header_number(response, "retry-after")) {
    return now +
           std::chrono::seconds(std::clamp(*after, 0LL, MAX_HEADER_SECONDS));
  }
  if (header_number(response, "x-ratelimit-remaining") == 0) {
    if (const auto reset = header_number(response, "x-ratelimit-reset")) {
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
  return ": " + std::string(message);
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

// An item whose field values reported a further page.
struct MoreValues {
  std::size_t row{0};
  std::string cursor{};
};

// The state of one fetch: its rows so far and what is still to be asked.
class Fetch {
 public:
  Fetch(HttpTransport& transport, const ProjectSourceOptions& options,
        std::string url, std::string label)
      : transport_(transport),
        options_(options),
        url_(std::move(url)),
        label_(std::move(label)) {}

  std::expected<ProjectFetch, SourceError> run(std::string_view owner,
                                               int number);

 private:
  std::expected<dom::element, SourceError> ask(std::string body,
                                               std::string_view what);
  std::expected<std::optional<std::string>, SourceError> read_items_page(
      dom::element data);
  void read_values(dom::element connection, std::size_t row,
                   const std::string& path, Shape& shape,
                   std::optional<std::string>* more_values);
  void read_value(dom::element value, std::size_t row, const std::string& path,
                  Shape& shape);
  // Appends the entries of `list` to `out`; records a further page.
  void read_list(dom::element list, std::size_t row, const std::string& field,
                 const std::string& path, Shape& shape, std::string& out);
  std::optional<PageInfo> page_info(dom::element connection,
                                    const std::string& path, Shape& shape);
  std::expected<void, SourceError> finish_pending();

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
  SourceError transport(std::string_view what) const {
    return Transport{"GitHub project " + label_ + ": " + std::string(what)};
  }

  HttpTransport& transport_;
  const ProjectSourceOptions& options_;
  std::string url_;
  std::string label_;
  dom::parser parser_;
  std::minstd_rand jitter_{std::random_device{}()};
  int pages_{0};
  int requests_{0};

  ProjectFetch result_;
  std::unordered_set<std::string> field_names_;
  std::vector<MoreValues> more_values_;
  std::vector<MoreOfList> more_lists_;
};

std::expected<dom::element, SourceError> Fetch::ask(std::string body,
                                                    std::string_view what) {
  HttpRequest request{.url = url_,
                      .headers = {{"Authorization", "bearer " + options_.token},
                                  {"User-Agent", options_.user_agent},
                                  {"Content-Type", "application/json"},
                                  {"Accept", "application/json"}},
                      .body = std::move(body)};
  if (++requests_ > MAX_REQUESTS) {
    return std::unexpected(
        transport("more than " + std::to_string(MAX_REQUESTS) +
                  " requests for one project, at " + std::string(what) +
                  "; GitHub's pages do not end"));
  }
  int failures = 0;
  int waits = 0;
  for (;;) {
    std::string problem;
    std::optional<system_clock::time_point> limited_until;
    const system_clock::time_point asked_at = now();
    auto answer = transport_.post(request);
    if (!answer) {
      problem = scrub(answer.error().message, options_.token);
    } else if (answer->status == 401) {
      return std::unexpected(Unauthorized{});
    } else if (answer->status == 403 || answer->status == 429) {
      limited_until = limit_from_headers(*answer, asked_at);
      if (!limited_until && answer->status == 429) {
        limited_until = asked_at + UNTIMED_RATE_LIMIT_WAIT;
      }
      if (!limited_until) return std::unexpected(Unauthorized{});
    } else if (answer->status >= 500) {
      problem = "HTTP " + std::to_string(answer->status) +
                scrub(github_message(parser_, answer->body), options_.token);
    } else if (answer->status != 200) {
      return std::unexpected(transport(
          "HTTP " + std::to_string(answer->status) + " for " +
          std::string(what) +
          scrub(github_message(parser_, answer->body), options_.token)));
    } else {
      dom::element document;
      if (const auto error = parser_.parse(answer->body).get(document);
          error != simdjson::SUCCESS) {
        return std::unexpected(transport(
            "expected a JSON object in the answer to " + std::string(what) +
            " (" + simdjson::error_message(error) + ")"));
      }
      dom::array errors;
      if (document.type() == dom::element_type::OBJECT &&
          document["errors"].get(errors) == simdjson::SUCCESS &&
          errors.size() > 0) {
        bool not_found = false;
        bool refused = false;
        bool rate_limited = false;
        std::string messages;
        for (dom::element error : errors) {
          std::string_view type;
          std::string_view message;
          if (error["type"].get(type) != simdjson::SUCCESS) type = {};
          if (error["message"].get(message) != simdjson::SUCCESS) message = {};
          not_found |= type == "NOT_FOUND";
          refused |= type == "INSUFFICIENT_SCOPES" || type == "FORBIDDEN";
          rate_limited |= type == "RATE_LIMITED" || type == "RATE_LIMIT";
          if (!messages.empty()) messages += "; ";
          messages +=
              message.empty() ? std::string(type) : std::string(message);
        }
        if (rate_limited) {
          limited_until = limit_from_headers(*answer, asked_at)
                              .value_or(asked_at + UNTIMED_RATE_LIMIT_WAIT);
        } else if (refused) {
          return std::unexpected(Unauthorized{});
        } else if (not_found) {
          return std::unexpected(NotFound{});
        } else {
          return std::unexpected(
              transport("GitHub answered " + std::string(what) +
                        " with: " + scrub(messages, options_.token)));
        }
      } else {
        std::string shape_error;
        Shape shape(shape_error);
        if (auto data = shape.member(document, "data", "the top level")) {
          return *data;
        }
        return std::unexpected(
            transport(shape_error + " of the answer to " + std::string(what)));
      }
    }

    if (limited_until) {
      const auto wait = std::chrono::ceil<milliseconds>(
          std::max(*limited_until - now(), system_clock::duration::zero()));
      if (wait > options_.max_rate_limit_wait) {
        return std::unexpected(transport(
            "GitHub's rate limit holds until " + utc_text(*limited_until) +
            ", longer than this fetch may wait (" +
            std::to_string(options_.max_rate_limit_wait.count()) + " s)"));
      }
      if (++waits > MAX_RATE_LIMIT_WAITS) {
        return std::unexpected(
            transport("GitHub's rate limit still held after " +
                      std::to_string(MAX_RATE_LIMIT_WAITS) + " waits at " +
                      std::string(what) + "; it holds until " +
                      utc_text(*limited_until)));
      }
      sleep(wait);
      continue;
    }
    if (++failures >= options_.attempts) {
      return std::unexpected(
          transport(problem + " (" + std::to_string(failures) +
                    " attempts at " + std::string(what) + ")"));
    }
    const milliseconds base =
        options_.backoff * (1 << std::min(failures - 1, 16));
    const auto spread = static_cast<unsigned long>(
        std::max<milliseconds::rep>(options_.backoff.count(), 1));
    sleep(base +
          milliseconds(static_cast<milliseconds::rep>(jitter_() % spread)));
  }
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

void Fetch::read_value(dom::element value, std::size_t row,
                       const std::string& path, Shape& shape) {
  if (value.is_null()) return;
  std::string_view type;
  if (value["__typename"].get(type) != simdjson::SUCCESS) {
    shape.fail("a member \"__typename\"", path);
    return;
  }
  auto field = shape.member(value, "field", path);
  if (!field) return;
  auto name_element = shape.member(*field, "name", path + ".field");
  if (!name_element) return;
  auto name_view = shape.text(*name_element, path + ".field.name");
  if (!name_view) return;
  const std::string name(*name_view);
  IngestRow& target = result_.rows[row];

  // The value's one member of interest, by the kind of value.
  const auto member_text =
      [&](std::string_view key) -> std::optional<std::string_view> {
    dom::element element;
    if (value[key].get(element) != simdjson::SUCCESS) {
      shape.fail("a member \"" + std::string(key) + "\"", path);
      return std::nullopt;
    }
    if (element.is_null()) return std::nullopt;
    return shape.text(element, path + "." + std::string(key));
  };
  const auto nested_text =
      [&](std::string_view key,
          std::string_view inner) -> std::optional<std::string_view> {
    dom::element element;
    if (value[key].get(element) != simdjson::SUCCESS) {
      shape.fail("a member \"" + std::string(key) + "\"", path);
      return std::nullopt;
    }
    if (element.is_null()) return std::nullopt;
    const std::string inner_path = path + "." + std::string(key);
    auto text = shape.member(element, inner, inner_path);
    if (!text) return std::nullopt;
    return shape.text(*text, inner_path + "." + std::string(inner));
  };
  const auto list = [&](std::string_view key) {
    dom::element element;
    if (value[key].get(element) != simdjson::SUCCESS) {
      shape.fail("a member \"" + std::string(key) + "\"", path);
      return;
    }
    std::string joined;
    read_list(element, row, name, path + "." + std::string(key), shape, joined);
    if (!joined.empty())
      target.fields.insert_or_assign(name, std::move(joined));
  };

  std::optional<std::string_view> text;
  if (type == "ProjectV2ItemFieldTextValue") {
    text = member_text("text");
  } else if (type == "ProjectV2ItemFieldNumberValue") {
    dom::element number;
    if (value["number"].get(number) != simdjson::SUCCESS) {
      shape.fail("a member \"number\"", path);
    } else if (!number.is_null()) {
      double parsed = 0;
      if (number.get(parsed) != simdjson::SUCCESS) {
        shape.fail("a number", path + ".number");
      } else {
        target.fields.insert_or_assign(name, number_text(parsed));
      }
    }
  } else if (type == "ProjectV2ItemFieldDateValue") {
    text = member_text("date");
  } else if (type == "ProjectV2ItemFieldSingleSelectValue") {
    text = member_text("name");
    std::string_view color;
    if (text && value["color"].get(color) == simdjson::SUCCESS &&
        !field_names_.contains(name + "_color")) {
      target.fields.insert_or_assign(name + "_color", std::string(color));
    }
  } else if (type == "ProjectV2ItemFieldIterationValue") {
    text = member_text("title");
  } else if (type == "ProjectV2ItemFieldMilestoneValue") {
    text = nested_text("milestone", "title");
  } else if (type == "ProjectV2ItemFieldRepositoryValue") {
    text = nested_text("repository", "nameWithOwner");
  } else if (type == "ProjectV2ItemFieldLabelValue") {
    list("labels");
  } else if (type == "ProjectV2ItemFieldUserValue") {
    list("users");
  } else if (type == "ProjectV2ItemFieldReviewerValue") {
    list("reviewers");
  } else if (type == "ProjectV2ItemFieldPullRequestValue") {
    list("pullRequests");
  }
  // Kinds of value this source does not know yet give no cell.
  if (text) target.fields.insert_or_assign(name, std::string(*text));
}

void Fetch::read_values(dom::element connection, std::size_t row,
                        const std::string& path, Shape& shape,
                        std::optional<std::string>* more_values) {
  auto nodes_element = shape.member(connection, "nodes", path);
  if (!nodes_element) return;
  auto nodes = shape.array(*nodes_element, path + ".nodes");
  if (!nodes) return;
  std::size_t index = 0;
  for (dom::element value : *nodes) {
    read_value(value, row, path + ".nodes[" + std::to_string(index++) + "]",
               shape);
    if (shape.failed()) return;
  }
  auto info = page_info(connection, path, shape);
  if (info && info->has_next) *more_values = std::move(info->end_cursor);
}

std::expected<std::optional<std::string>, SourceError> Fetch::read_items_page(
    dom::element data) {
  std::string error;
  Shape shape(error);
  const auto failed = [&] {
    return std::unexpected(
        transport(error + " in the answer to page " + std::to_string(pages_)));
  };
  auto owner = shape.member(data, "repositoryOwner", "data");
  if (!owner) return failed();
  if (owner->is_null()) return std::unexpected(NotFound{});
  dom::element project;
  if ((*owner)["projectV2"].get(project) != simdjson::SUCCESS ||
      project.is_null()) {
    // An owner that is neither user nor organization has no projects.
    return std::unexpected(NotFound{});
  }
  const std::string project_path = "data.repositoryOwner.projectV2";
  dom::element fields;
  if (project["fields"].get(fields) == simdjson::SUCCESS) {
    auto nodes_element =
        shape.member(fields, "nodes", project_path + ".fields");
    if (!nodes_element) return failed();
    auto nodes = shape.array(*nodes_element, project_path + ".fields.nodes");
    if (!nodes) return failed();
    for (dom::element field : *nodes) {
      std::string_view name;
      if (field["name"].get(name) == simdjson::SUCCESS) {
        field_names_.emplace(name);
      }
    }
  }
  const std::string items_path = project_path + ".items";
  auto items = shape.member(project, "items", project_path);
  if (!items) return failed();
  auto nodes_element = shape.member(*items, "nodes", items_path);
  if (!nodes_element) return failed();
  auto nodes = shape.array(*nodes_element, items_path + ".nodes");
  if (!nodes) return failed();
  std::size_t index = 0;
  for (dom::element item : *nodes) {
    const std::string path =
        items_path + ".nodes[" + std::to_string(index++) + "]";
    if (item.is_null()) continue;
    auto type_element = shape.member(item, "type", path);
    if (!type_element) return failed();
    auto type = shape.text(*type_element, path + ".type");
    if (!type) return failed();
    if (*type == "REDACTED") {
      ++result_.hidden_items;
      continue;
    }
    auto archived_element = shape.member(item, "isArchived", path);
    if (!archived_element) return failed();
    auto archived = shape.boolean(*archived_element, path + ".isArchived");
    if (!archived) return failed();
    if (*archived) continue;
    auto id_element = shape.member(item, "id", path);
    if (!id_element) return failed();
    auto id = shape.text(*id_element, path + ".id");
    if (!id) return failed();
    const std::size_t row = result_.rows.size();
    result_.rows.push_back({.row_id = std::string(*id), .fields = {}});
    auto values = shape.member(item, "fieldValues", path);
    if (!values) return failed();
    std::optional<std::string> more;
    read_values(*values, row, path + ".fieldValues", shape, &more);
    if (shape.failed()) return failed();
    if (more) more_values_.push_back({row, std::move(*more)});
  }
  auto info = page_info(*items, items_path, shape);
  if (!info) return failed();
  if (!info->has_next) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(info->end_cursor));
}

std::expected<void, SourceError> Fetch::finish_pending() {
  // Further pages of values first: they may report nested lists of their own.
  while (!more_values_.empty()) {
    MoreValues more = std::move(more_values_.back());
    more_values_.pop_back();
    auto data =
        ask(detail::values_request(result_.rows[more.row].row_id, more.cursor),
            // The id is the server's text, as its messages are.
            "the further field values of " +
                scrub(result_.rows[more.row].row_id, options_.token));
    if (!data) return std::unexpected(data.error());
    std::string error;
    Shape shape(error);
    std::optional<std::string> next;
    if (auto node = shape.member(*data, "node", "data")) {
      if (auto values = shape.member(*node, "fieldValues", "data.node")) {
        read_values(*values, more.row, "data.node.fieldValues", shape, &next);
      }
    }
    if (shape.failed()) return std::unexpected(transport(error));
    if (next) more_values_.push_back({more.row, std::move(*next)});
  }
  while (!more_lists_.empty()) {
    MoreOfList more = std::move(more_lists_.back());
    more_lists_.pop_back();
    IngestRow& row = result_.rows[more.row];
    auto data =
        ask(detail::list_request(row.row_id, more.field, more.cursor),
            scrub("the further entries of " + more.field + " on " + row.row_id,
                  options_.token));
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
          if ((*value)[key].get(list) == simdjson::SUCCESS) {
            found = true;
            read_list(list, more.row, more.field,
                      "data.node.fieldValueByName." + std::string(key), shape,
                      entries);
            break;
          }
        }
        if (!found) shape.fail("a list", "data.node.fieldValueByName");
      }
    }
    if (shape.failed()) return std::unexpected(transport(error));
    if (!entries.empty()) {
      std::string& cell = row.fields[more.field];
      if (!cell.empty()) cell += ", ";
      cell += entries;
    }
  }
  return {};
}

std::expected<ProjectFetch, SourceError> Fetch::run(std::string_view owner,
                                                    int number) {
  std::optional<std::string> cursor;
  do {
    ++pages_;
    auto data = ask(detail::items_request(owner, number, cursor),
                    "page " + std::to_string(pages_));
    if (!data) return std::unexpected(data.error());
    auto next = read_items_page(*data);
    if (!next) return std::unexpected(next.error());
    if (*next && *next == cursor) {
      return std::unexpected(transport("page " + std::to_string(pages_) +
                                       " gives the cursor of the page "
                                       "before it, so the pages never end"));
    }
    if (result_.rows.size() > MAX_ITEMS) {
      return std::unexpected(transport(
          "more than " + std::to_string(MAX_ITEMS) + " items by page " +
          std::to_string(pages_) + ", more than a project holds"));
    }
    cursor = std::move(*next);
    if (auto finished = finish_pending(); !finished) {
      return std::unexpected(finished.error());
    }
  } while (cursor);
  return std::move(result_);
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
  hidden_items_.store(fetched->hidden_items, std::memory_order_relaxed);
  return std::move(fetched->rows);
}

std::expected<ProjectFetch, SourceError> GitHubProjectSource::fetch_project(
    std::string_view owner, std::string_view number) const {
  const auto parsed = project_number(number);
  if (!parsed) return std::unexpected(NotFound{});
  const std::string label = std::string(owner) + "/" + std::string(number);
  auto url = graphql_url(options_.endpoint);
  if (!url) {
    return std::unexpected(Transport{"GitHub project " + label + ": " +
                                     scrub(url.error(), options_.token)});
  }
  Fetch fetch(*transport_, options_, std::move(*url), label);
  return fetch.run(owner, *parsed);
}

}  // namespace service::sync::github_projects
