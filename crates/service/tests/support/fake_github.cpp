#include "support/fake_github.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace service::test {

struct FakeGitHub::State {
  FakeHandler handler;
  httplib::Server server;
  std::thread thread;
  int port{0};
  mutable std::mutex mutex;
  std::vector<FakeRequest> requests;
};

namespace {

FakeRequest parse_request(const httplib::Request& http) {
  FakeRequest request{.authorization = http.get_header_value("Authorization"),
                      .user_agent = http.get_header_value("User-Agent"),
                      .query = {},
                      .after = std::nullopt,
                      .body = http.body};
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(http.body).get(document) != simdjson::SUCCESS) {
    return request;
  }
  std::string_view text;
  if (document["query"].get(text) == simdjson::SUCCESS) request.query = text;
  if (document["variables"]["after"].get(text) == simdjson::SUCCESS) {
    request.after = std::string(text);
  }
  return request;
}

}  // namespace

FakeGitHub::FakeGitHub(FakeHandler handler)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  State* state = state_.get();
  state->server.Post("/graphql", [state](const httplib::Request& http,
                                         httplib::Response& response) {
    FakeRequest request = parse_request(http);
    std::size_t index = 0;
    {
      const std::lock_guard lock(state->mutex);
      index = state->requests.size();
      state->requests.push_back(request);
    }
    FakeReply reply = state->handler(request, index);
    response.status = reply.status;
    for (auto& [name, value] : reply.headers) response.set_header(name, value);
    response.set_content(reply.body, "application/json");
  });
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
  state_->thread.join();
}

std::string FakeGitHub::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<FakeRequest> FakeGitHub::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

SilentListener::SilentListener() {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

// Joins texts; g++ 12 warns falsely (-Wrestrict) on long chains of `+`.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

std::string field_of(std::string_view field) {
  return cat({"\"field\":{\"name\":", json_text(field), "}"});
}

std::string page_info(const std::optional<std::string>& next) {
  return cat({"\"pageInfo\":{\"hasNextPage\":", next ? "true" : "false",
              ",\"endCursor\":", next ? json_text(*next) : "null", "}"});
}

}  // namespace

std::string text_value(std::string_view field, std::string_view text) {
  return cat({"{\"__typename\":\"ProjectV2ItemFieldTextValue\",\"text\":",
              json_text(text), ",", field_of(field), "}"});
}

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

std::string items_page(const std::vector<FakeItem>& items,
                       const std::optional<std::string>& next,
                       const std::vector<std::string>& fields) {
  std::string body = "{\"data\":{\"repositoryOwner\":{\"projectV2\":{";
  if (!fields.empty()) {
    body += "\"fields\":{\"nodes\":[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) body += ',';
      body += cat({"{\"name\":", json_text(fields[i]), "}"});
    }
    body += "]},";
  }
  body += cat({"\"items\":{", page_info(next), ",\"nodes\":["});
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FakeItem& item = items[i];
    if (i > 0) body += ',';
    body += "{\"id\":" + json_text(item.id) +
            ",\"type\":" + json_text(item.type) +
            ",\"isArchived\":" + (item.archived ? "true" : "false") +
            ",\"fieldValues\":{\"nodes\":[";
    for (std::size_t v = 0; v < item.values.size(); ++v) {
      if (v > 0) body += ',';
      body += item.values[v];
    }
    body +=
        "]," +
        page_info(item.more_values ? std::optional<std::string>("values-more")
                                   : std::nullopt) +
        "}}";
  }
  return body + "]}}}}}";
}

FakeHandler board(std::vector<FakeItem> items, std::size_t page_size,
                  std::vector<std::string> fields, std::string token) {
  return [items = std::move(items), page_size, fields = std::move(fields),
          token = std::move(token)](const FakeRequest& request,
                                    std::size_t) -> FakeReply {
    if (request.authorization != "bearer " + token) {
      return {
          401,
          {},
          R"({"message": "Bad credentials", "documentation_url": "https://docs.github.com/graphql", "status": "401"})"};
    }
    if (request.user_agent.empty()) {
      return {403, {}, R"({"message": "a User-Agent is required"})"};
    }
    std::size_t page = 0;
    if (request.after) {
      if (!request.after->starts_with("cursor-")) {
        return {400, {}, R"({"message": "unknown cursor"})"};
      }
      page = std::stoul(request.after->substr(7));
    }
    const std::size_t begin = page * page_size;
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
    return {200,
            {},
            items_page(slice, next,
                       request.after ? std::vector<std::string>{} : fields)};
  };
}

}  // namespace service::test
