#include "support/fake_github.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace service::test {

// Held through a pointer so that its address stays fixed for the server's threads. The mutex
// guards only the requests; handler and port are set before the listening thread starts and do not
// change afterwards, so they are read without it.
struct FakeGitHub::State {
  FakeHandler handler;
  httplib::Server server;
  std::thread thread;
  int port{0};
  mutable std::mutex mutex;
  std::vector<FakeRequest> requests;
};

namespace {

// Joins texts; g++ 12 warns falsely (-Wrestrict) on long chains of `+`.
std::string cat(std::initializer_list<std::string_view> parts) {
  // The parts often view temporaries, such as the result of json_text, which live only until the
  // caller's full expression ends. The text is therefore copied into a string of its own.
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

}  // namespace

// Reads as much as the body offers and reports no error: a body that is not JSON gives a request
// with only its body set, and one without a variables object also keeps the kind Other, whatever
// its query says. The authorization and user agent come from HTTP headers, so the server fills
// them in afterwards.
FakeRequest parse_request(std::string_view body) {
  FakeRequest request{.body = std::string(body)};
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(request.body).get(document) != simdjson::SUCCESS) {
    return request;
  }
  // Views into the parser's own memory, which ends with this function; whatever the request keeps
  // is copied into strings.
  std::string_view text;
  if (document["query"].get(text) == simdjson::SUCCESS) request.query = text;
  simdjson::dom::object variables;
  if (document["variables"].get(variables) != simdjson::SUCCESS) {
    return request;
  }
  // A null or absent cursor fails the read as a string and leaves the optional empty, which the
  // board takes as a request for the first page.
  if (variables["after"].get(text) == simdjson::SUCCESS) {
    request.after = std::string(text);
  }
  if (variables["project"].get(text) == simdjson::SUCCESS) {
    request.project = std::string(text);
  }
  // Stops at the first number that is missing or not a string: with f0, f1 and f3 given, only f0
  // and f1 are kept. The position in the list is thus the number in the name, which item_members
  // relies on to name its answers.
  for (std::size_t i = 0;; ++i) {
    if (variables[cat({"f", std::to_string(i)})].get(text) !=
        simdjson::SUCCESS) {
      break;
    }
    request.fields.emplace_back(text);
  }
  simdjson::dom::array ids;
  if (variables["ids"].get(ids) == simdjson::SUCCESS) {
    for (simdjson::dom::element id : ids) {
      if (id.get(text) == simdjson::SUCCESS) request.ids.emplace_back(text);
    }
  }
  const std::string& query = request.query;
  // The first match wins, so the order decides for a query that contains several of these texts: a
  // read by id that also asks for the project's fields is Nodes, not Fields. The texts must match
  // the query's spelling and spacing exactly.
  if (query.find("fieldValueByName(name: $field)") != std::string::npos) {
    request.kind = FakeQuery::List;
  } else if (query.find("nodes(ids:") != std::string::npos) {
    request.kind = FakeQuery::Nodes;
  } else if (query.find("items(first: 100, after:") != std::string::npos) {
    request.kind = FakeQuery::Items;
  } else if (query.find("fields(first:") != std::string::npos) {
    request.kind = FakeQuery::Fields;
  }
  return request;
}

FakeGitHub::FakeGitHub(FakeHandler handler)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  // The lambda keeps this plain pointer; it stays valid because the destructor joins the listening
  // thread before the state is freed.
  State* state = state_.get();
  state->server.Post("/graphql", [state](const httplib::Request& http,
                                         httplib::Response& response) {
    FakeRequest request = parse_request(http.body);
    request.authorization = http.get_header_value("Authorization");
    request.user_agent = http.get_header_value("User-Agent");
    std::size_t index = 0;
    {
      // Number and place are taken under one lock, so the request given index 2 is also
      // requests()[2], even when several arrive together.
      const std::lock_guard lock(state->mutex);
      index = state->requests.size();
      state->requests.push_back(request);
    }
    // Called with the lock released, so that a handler may call requests() without a deadlock and
    // a slow one does not hold up the recording of others.
    FakeReply reply = state->handler(request, index);
    response.status = reply.status;
    for (auto& [name, value] : reply.headers) response.set_header(name, value);
    // GitHub's own type, which this build of cpp-httplib does not compress:
    // brotli at every page would make the fake slower than the reader.
    response.set_content(reply.body, "application/json; charset=utf-8");
  });
  // Answered at once: without it, an answer written in two pieces waits
  // for the client's delayed ACK, some 40 ms a request.
  state->server.set_tcp_nodelay(true);
  // Binding here rather than on the thread makes the port known, and endpoint() usable, as soon as
  // the constructor returns.
  state->port = state->server.bind_to_any_port("127.0.0.1");
  if (state->port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  state->thread = std::thread([state] { state->server.listen_after_bind(); });
  // bind_to_any_port already listens, so connections wait in the backlog
  // until the thread accepts them.
}

FakeGitHub::~FakeGitHub() {
  // stop() does nothing until the listening loop runs.
  while (!state_->server.is_running()) std::this_thread::yield();
  state_->server.stop();
  // The thread uses the state until the loop ends, and destroying a std::thread that is still
  // joinable would terminate the program.
  state_->thread.join();
}

std::string FakeGitHub::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

// Returns a copy, since the server may append while the caller reads. A request is recorded before
// it is answered, so a client that has its answer will find its request here.
std::vector<FakeRequest> FakeGitHub::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

SilentListener::SilentListener() {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the system choose a free one; getsockname then reads back
  // which it chose. The kernel completes connections into the backlog by itself, so clients
  // connect although accept is never called.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (socket_ < 0 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(socket_, 16) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) !=
          0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { ::close(socket_); }

std::string SilentListener::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string refused_endpoint() {
  // A port just bound and released: nothing listens there any more.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (socket < 0 ||
      ::bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) !=
          0) {
    throw std::runtime_error("cannot bind 127.0.0.1");
  }
  ::close(socket);
  // The address still holds the port that getsockname wrote into it before the socket was closed.
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

namespace {

// A bare member without outer braces, such as "field":{"name":"Team"}, to be placed inside a
// value's object. value_field later reads the name back from this same path.
std::string field_of(std::string_view field) {
  return cat({"\"field\":{\"name\":", json_text(field), "}"});
}

// One optional drives both members, so they cannot disagree: "cursor-1" gives hasNextPage true
// with that cursor, and no value gives false with null.
std::string page_info(const std::optional<std::string>& next) {
  return cat({"\"pageInfo\":{\"hasNextPage\":", next ? "true" : "false",
              ",\"endCursor\":", next ? json_text(*next) : "null", "}"});
}

}  // namespace

std::string text_value(std::string_view field, std::string_view text) {
  return cat({"{\"__typename\":\"ProjectV2ItemFieldTextValue\",\"text\":",
              json_text(text), ",", field_of(field), "}"});
}

// The number goes into the body as it stands, unquoted, so it must already be a valid JSON number
// such as 3.5.
std::string number_value(std::string_view field, std::string_view number) {
  return cat({"{\"__typename\":\"ProjectV2ItemFieldNumberValue\",\"number\":",
              number, ",", field_of(field), "}"});
}

std::string select_value(std::string_view field, std::string_view option,
                         std::string_view color) {
  return cat(
      {"{\"__typename\":\"ProjectV2ItemFieldSingleSelectValue\","
       "\"name\":",
       json_text(option), ",\"color\":", json_text(color), ",", field_of(field),
       "}"});
}

std::string list_value(std::string_view type, std::string_view field,
                       std::string_view list, std::string_view key,
                       const std::vector<std::string>& entries, bool more) {
  // Each entry adds at least its braces, so nodes is empty only before the first one and the comma
  // lands only between entries. No entries give an empty array.
  std::string nodes;
  for (const std::string& entry : entries) {
    if (!nodes.empty()) nodes += ',';
    nodes += cat({"{", json_text(key), ":", json_text(entry), "}"});
  }
  return cat(
      {"{\"__typename\":", json_text(type), ",", json_text(list),
       ":{\"nodes\":[", nodes, "],",
       page_info(more ? std::optional<std::string>("list-more") : std::nullopt),
       "},", field_of(field), "}"});
}

namespace {

// Ends with a comma because another member follows it in each body. Without a limit it is empty,
// and the body simply lacks the member.
std::string rate_limit(const std::optional<FakeRateLimit>& limit) {
  if (!limit) return {};
  return cat({"\"rateLimit\":{\"cost\":", std::to_string(limit->cost),
              ",\"remaining\":", std::to_string(limit->remaining),
              ",\"resetAt\":", json_text(limit->reset_at), "},"});
}

// The field a value's JSON names, and its __typename.
std::pair<std::string, std::string> value_field(std::string_view value) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  std::string_view name;
  std::string_view type;
  // A value that is not JSON, or names no field, gives two empty strings; add_fields_of skips such
  // a value.
  if (parser.parse(std::string(value)).get(document) != simdjson::SUCCESS ||
      document["field"]["name"].get(name) != simdjson::SUCCESS) {
    return {};
  }
  // A missing type is no failure: the name is still returned, and data_type_of falls back on it.
  if (document["__typename"].get(type) != simdjson::SUCCESS) type = {};
  return {std::string(name), std::string(type)};
}

// The value's type decides first, and the name only when the type is not in the table. So "Title"
// with a number value is NUMBER, "Title" with a text value or none is TITLE, and any other name
// without a listed type is TEXT.
std::string data_type_of(std::string_view name, std::string_view type) {
  const std::pair<std::string_view, std::string_view> types[] = {
      {"ProjectV2ItemFieldNumberValue", "NUMBER"},
      {"ProjectV2ItemFieldDateValue", "DATE"},
      {"ProjectV2ItemFieldSingleSelectValue", "SINGLE_SELECT"},
      {"ProjectV2ItemFieldIterationValue", "ITERATION"},
      {"ProjectV2ItemFieldMilestoneValue", "MILESTONE"},
      {"ProjectV2ItemFieldRepositoryValue", "REPOSITORY"},
      {"ProjectV2ItemFieldLabelValue", "LABELS"},
      {"ProjectV2ItemFieldUserValue", "ASSIGNEES"},
      {"ProjectV2ItemFieldReviewerValue", "REVIEWERS"},
      {"ProjectV2ItemFieldPullRequestValue", "LINKED_PULL_REQUESTS"},
  };
  for (const auto& [value_type, data_type] : types) {
    if (type == value_type) return std::string(data_type);
  }
  return name == "Title" ? "TITLE" : "TEXT";
}

// An item's members: id, type, archived flag and a value (or null) for each
// asked field, without braces.
std::string item_members(const FakeItem& item,
                         const std::vector<std::string>& asked) {
  std::string body =
      cat({"\"id\":", json_text(item.id), ",\"type\":", json_text(item.type),
           ",\"isArchived\":", item.archived ? "true" : "false",
           ",\"updatedAt\":", json_text(item.updated_at)});
  // Each value's field read once, not once for every field asked.
  std::vector<std::string> names;
  names.reserve(item.values.size());
  for (const std::string& candidate : item.values) {
    names.push_back(value_field(candidate).first);
  }
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // There is no break below, so of several values naming the same field the last one is
    // answered. For asked fields "Points" and "Team" and an item with only a Points value, f0
    // holds that value's JSON and f1 is null.
    std::string_view value = "null";
    for (std::size_t v = 0; v < item.values.size(); ++v) {
      if (names[v] == asked[i]) value = item.values[v];
    }
    body += cat({",\"f", std::to_string(i), "\":", value});
  }
  return body;
}

}  // namespace

namespace {

// The nodes of a fields connection, as `fields_page` describes `fields`.
std::string field_nodes(const std::vector<std::string>& fields,
                        const std::vector<FakeItem>& items) {
  std::string nodes;
  for (const std::string& field : fields) {
    std::string name = field;
    std::string data_type;
    // A name with a type, such as "Points::NUMBER", is split at the first "::" and taken at its
    // word; the items are not consulted.
    if (const std::size_t split = field.find("::");
        split != std::string::npos) {
      name = field.substr(0, split);
      data_type = field.substr(split + 2);
    } else {
      // The last value found wins over earlier ones. This parses all values of all items for each
      // plain name, a cost the board avoids by passing names that already carry a type.
      std::string type;
      for (const FakeItem& item : items) {
        for (const std::string& value : item.values) {
          auto [value_name, value_type] = value_field(value);
          if (value_name == name) type = value_type;
        }
      }
      data_type = data_type_of(name, type);
    }
    if (!nodes.empty()) nodes += ',';
    nodes += cat({"{\"name\":", json_text(name),
                  ",\"dataType\":", json_text(data_type), "}"});
  }
  return nodes;
}

}  // namespace

// The items serve for the total count, archived ones included, and for the types of plain names;
// none of them is written out.
std::string fields_page(const std::vector<std::string>& fields,
                        const std::vector<FakeItem>& items,
                        const std::optional<FakeRateLimit>& limit) {
  return cat({"{\"data\":{", rate_limit(limit),
              "\"repositoryOwner\":{\"projectV2\":{\"id\":\"PVT_fake\","
              "\"fields\":{\"nodes\":[",
              field_nodes(fields, items), "]},\"items\":{\"totalCount\":",
              std::to_string(items.size()), "}}}}}"});
}

// Writes all the items it is given: cutting out the page and choosing the next cursor is the
// caller's task.
std::string items_page(const std::vector<FakeItem>& items,
                       const std::optional<std::string>& next,
                       const std::vector<std::string>& asked,
                       const std::optional<FakeRateLimit>& limit) {
  std::string body = cat({"{\"data\":{", rate_limit(limit),
                          "\"repositoryOwner\":{\"projectV2\":{\"items\":{",
                          page_info(next), ",\"nodes\":["});
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ',';
    body += cat({"{", item_members(items[i], asked), "}"});
  }
  return body + "]}}}}}";
}

std::string nodes_page(const std::vector<FakeItem>& items,
                       const std::vector<FakeItem>& elsewhere,
                       const std::vector<std::string>& ids,
                       const std::vector<std::string>& asked,
                       const std::vector<std::string>& fields,
                       const std::optional<FakeRateLimit>& limit) {
  std::string nodes;
  std::string errors;
  // Walks the ids rather than the items, so the answer keeps the order asked, and an id asked
  // twice is answered twice.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) nodes += ',';
    const auto named = [&](const FakeItem& candidate) {
      return candidate.id == ids[i];
    };
    const auto item = std::find_if(items.begin(), items.end(), named);
    const auto other = std::find_if(elsewhere.begin(), elsewhere.end(), named);
    // The project's own items come first; one found only elsewhere is a full node too, told apart
    // by its project id alone.
    if (item == items.end() && other != elsewhere.end()) {
      nodes += cat({"{", item_members(*other, asked),
                    ",\"project\":{\"id\":\"PVT_elsewhere\"}}"});
    } else if (item == items.end()) {
      // The null keeps the later nodes at their places, and the error's path carries the same
      // position. For ids A and X with only A known, nodes holds A's item and null, and the error
      // names place 1.
      nodes += "null";
      if (!errors.empty()) errors += ',';
      errors += cat({"{\"type\":\"NOT_FOUND\",\"path\":[\"nodes\",",
                     std::to_string(i),
                     "],\"message\":\"Could not resolve to a node with the "
                     "global id of '",
                     ids[i], "'\"}"});
    } else {
      nodes += cat({"{", item_members(*item, asked),
                    ",\"project\":{\"id\":\"PVT_fake\"}}"});
    }
  }
  std::string body = cat(
      {"{\"data\":{", rate_limit(limit), "\"project\":{\"fields\":{\"nodes\":[",
       field_nodes(fields, items), "]}},\"nodes\":[", nodes, "]}"});
  // The errors member appears only when an id was not found, next to the data that was.
  if (!errors.empty()) body += cat({",\"errors\":[", errors, "]"});
  return body + "}";
}

// The mutex guards everything that changes after construction. It is not recursive: answer takes
// it itself, while add_fields_of, typed_fields and find leave it to their caller.
struct FakeBoard::State {
  mutable std::mutex mutex;
  std::vector<FakeItem> items;
  std::vector<FakeItem> elsewhere;  // of another project
  std::size_t page_size{100};
  std::vector<std::string> fields;
  std::string token;
  long long points{5000};
  long long left{5000};
  std::string reset_at;
  std::size_t reads_by_id{0};
  std::size_t ids_read{0};
  std::size_t whole_reads{0};
  std::size_t fields_reads{0};

  // The __typename of the last value seen of each field.
  std::map<std::string, std::string, std::less<>> value_types;

  // Every field a value names is one of the project's.
  void add_fields_of(const FakeItem& item) {
    for (const std::string& value : item.values) {
      auto [name, type] = value_field(value);
      if (!name.empty()) value_types[name] = type;
      // A field listed with a type counts as known by its name, so a Points value does not add a
      // plain "Points" beside "Points::NUMBER".
      const bool known = std::any_of(
          fields.begin(), fields.end(), [&](const std::string& field) {
            return field == name || field.starts_with(cat({name, "::"}));
          });
      if (!name.empty() && !known) fields.push_back(name);
    }
  }

  // Each field as "NAME::DATA_TYPE", typed here once rather than by a look
  // at every item's values.
  std::vector<std::string> typed_fields() const {
    std::vector<std::string> typed;
    for (const std::string& field : fields) {
      if (field.find("::") != std::string::npos) {
        typed.push_back(field);
        continue;
      }
      // Types are remembered by field and not forgotten with the items, so a field keeps its type
      // after the last item with a value of it is removed.
      const auto seen = value_types.find(field);
      typed.push_back(cat(
          {field, "::",
           data_type_of(field, seen == value_types.end() ? std::string_view()
                                                         : seen->second)}));
    }
    return typed;
  }

  // Checks the token first, then the User-Agent, and only then takes the lock. Requests turned
  // away by these checks cost no point and are not counted; the token can be read unlocked because
  // it is set only at construction.
  FakeReply answer(const FakeRequest& request) {
    if (request.authorization != "bearer " + token) {
      return {
          401,
          {},
          R"({"message": "Bad credentials", "documentation_url": "https://docs.github.com/graphql", "status": "401"})"};
    }
    if (request.user_agent.empty()) {
      return {403, {}, R"({"message": "a User-Agent is required"})"};
    }
    const std::lock_guard lock(mutex);
    // Asked after they ran out, as if after the reset the source waited for.
    if (left <= 0) left = points;
    // The point is spent before the request is looked at further, so one refused for its cursor
    // costs a point too. With 2 points the answers say 1 remaining, then 0, then 1 again after the
    // reset.
    const FakeRateLimit limit{
        .cost = 1, .remaining = --left, .reset_at = reset_at};
    if (request.kind == FakeQuery::Fields) {
      ++fields_reads;
      return {200, {}, fields_page(typed_fields(), items, limit)};
    }
    if (request.kind == FakeQuery::Nodes) {
      // Counted before the project is checked, so a read that names an unknown project, or ids
      // that do not exist, adds to both counters.
      ++reads_by_id;
      ids_read += request.ids.size();
      if (request.project != "PVT_fake") {
        return {200,
                {},
                cat({"{\"data\":{", rate_limit(limit),
                     "\"project\":null,\"nodes\":[]},\"errors\":[{\"type\":"
                     "\"NOT_FOUND\",\"path\":[\"project\"],\"message\":\"Could "
                     "not resolve to a node with the global id of '",
                     request.project.value_or(""), "'\"}]}"})};
      }
      return {200,
              {},
              nodes_page(items, elsewhere, request.ids, request.fields,
                         typed_fields(), limit)};
    }
    // Reached by every remaining kind, so List and Other queries are also answered with a page of
    // items.
    std::size_t page = 0;
    if (request.after) {
      if (!request.after->starts_with("cursor-")) {
        return {400, {}, R"({"message": "unknown cursor"})"};
      }
      // The number after the seven characters of "cursor-" is the page, counted from zero:
      // "cursor-2" with 100 items a page starts at item 200.
      page = std::stoul(request.after->substr(7));
    } else {
      ++whole_reads;
    }
    // Pages are cut by position from the list as it is now. With A, B, C and D in pages of two,
    // removing A after the first page moves C into that page, and "cursor-1" then gives only D.
    const std::size_t begin = page * page_size;
    // An empty board still answers its first page, with no items. A later page that would start
    // exactly at the end is refused, because the page before it gave no cursor: 200 items in pages
    // of 100 end with "cursor-1".
    if (begin > items.size() || (page > 0 && begin == items.size())) {
      return {400, {}, R"({"message": "cursor past the end"})"};
    }
    const std::size_t end = std::min(items.size(), begin + page_size);
    const std::vector<FakeItem> slice(items.begin() + static_cast<long>(begin),
                                      items.begin() + static_cast<long>(end));
    const std::optional<std::string> next =
        end < items.size()
            ? std::optional<std::string>("cursor-" + std::to_string(page + 1))
            : std::nullopt;
    return {200, {}, items_page(slice, next, request.fields, limit)};
  }

  // The iterator holds only while the caller keeps the lock, as another thread's put or remove
  // could invalidate it.
  std::vector<FakeItem>::iterator find(std::string_view id) {
    return std::find_if(items.begin(), items.end(),
                        [&](const FakeItem& item) { return item.id == id; });
  }
};

FakeBoard::FakeBoard(std::vector<FakeItem> items, std::size_t page_size,
                     std::vector<std::string> fields, std::string token,
                     long long points, std::string reset_at)
    : state_(std::make_shared<State>()) {
  state_->points = points;
  state_->left = points;
  state_->reset_at = std::move(reset_at);
  state_->items = std::move(items);
  state_->page_size = page_size;
  state_->fields = std::move(fields);
  state_->token = std::move(token);
  // Runs after the given fields are in place, since it appends to them the ones that only values
  // name. No lock is needed while no other thread knows the state.
  for (const FakeItem& item : state_->items) state_->add_fields_of(item);
}

FakeBoard::~FakeBoard() = default;

FakeHandler FakeBoard::handler() const {
  // The lambda shares ownership of the state, so it keeps answering after the board object is
  // gone.
  return [state = state_](const FakeRequest& request, std::size_t) {
    return state->answer(request);
  };
}

void FakeBoard::put(FakeItem item) {
  const std::lock_guard lock(state_->mutex);
  // Must come before the item is moved from below. A replaced item keeps its position and thus its
  // page; a new one goes to the end.
  state_->add_fields_of(item);
  if (auto found = state_->find(item.id); found != state_->items.end()) {
    *found = std::move(item);
  } else {
    state_->items.push_back(std::move(item));
  }
}

// These items add nothing to the project's fields, pages or total count. Of two with the same id,
// the one added first is answered.
void FakeBoard::put_elsewhere(FakeItem item) {
  const std::lock_guard lock(state_->mutex);
  state_->elsewhere.push_back(std::move(item));
}

bool FakeBoard::archive(std::string_view id, bool archived) {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->find(id);
  if (found == state_->items.end()) return false;
  // An archived item stays in the list, still paged, counted and found by id; only its isArchived
  // flag changes. Setting the flag it already has also returns true.
  found->archived = archived;
  return true;
}

bool FakeBoard::remove(std::string_view id) {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->find(id);
  if (found == state_->items.end()) return false;
  // Later items move up by one position. A read of the id then gives null and an error, unless an
  // item elsewhere has it.
  state_->items.erase(found);
  return true;
}

void FakeBoard::set_fields(std::vector<std::string> fields) {
  const std::lock_guard lock(state_->mutex);
  // Replaces the whole list and does not add back the fields that present items have values of. A
  // later put adds those its own item names. The items keep their values, which are still answered
  // when asked for.
  state_->fields = std::move(fields);
}

std::vector<FakeItem> FakeBoard::items() const {
  const std::lock_guard lock(state_->mutex);
  return state_->items;
}

// The counters are raised on the server's threads, so this and the getters below read them under
// the same lock.
std::size_t FakeBoard::reads_by_id() const {
  const std::lock_guard lock(state_->mutex);
  return state_->reads_by_id;
}

std::size_t FakeBoard::ids_read() const {
  const std::lock_guard lock(state_->mutex);
  return state_->ids_read;
}

std::size_t FakeBoard::whole_reads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->whole_reads;
}

std::size_t FakeBoard::fields_reads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->fields_reads;
}

FakeHandler board(std::vector<FakeItem> items, std::size_t page_size,
                  std::vector<std::string> fields, std::string token,
                  long long points, std::string reset_at) {
  const FakeBoard board(std::move(items), page_size, std::move(fields),
                        std::move(token), points, std::move(reset_at));
  // The local board ends here, but the returned handler keeps its state alive. No caller can
  // change the items any more, though points and counters still move with each request.
  return board.handler();
}

}  // namespace service::test
