// What the server's tests and benchmark send: signed deliveries as GitHub
// sends them, and plain requests, over loopback only.
//
// Threads: an `HttpConnection` is one socket for one thread; the free
// functions open a connection of their own each.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/webhook_payloads.hpp"

namespace service::tools::testing {

struct HttpAnswer {
  int status{0};
  std::vector<std::pair<std::string, std::string>> headers{};  // lower-case
  std::string body{};
};

// The payloads, shared with the sync library's tests.
using test::form_payload;
using test::item_event_body;

inline constexpr std::string_view FORM_TYPE =
    "application/x-www-form-urlencoded";

// The request GitHub sends for a delivery: POST, the event and delivery
// headers, signed with `secret` (an empty secret: no signature header).
[[nodiscard]] std::string delivery_request(
    std::string_view path, std::string_view secret,
    std::string_view delivery_id, std::string_view event, std::string_view body,
    std::string_view content_type = "application/json");

// One keep-alive connection to 127.0.0.1 or ::1.
class HttpConnection {
 public:
  // Connects to `host` ("127.0.0.1" or "::1") within `timeout`, which also
  // bounds each read and write after.
  [[nodiscard]] static std::expected<HttpConnection, std::string> open(
      std::uint16_t port, std::string_view host = "127.0.0.1",
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  // Sends `bytes` as they are.
  [[nodiscard]] std::expected<void, std::string> send(std::string_view bytes);
  // Reads one answer (by its Content-Length; none for 204 and 304).
  [[nodiscard]] std::expected<HttpAnswer, std::string> receive();
  // send then receive.
  [[nodiscard]] std::expected<HttpAnswer, std::string> exchange(
      std::string_view request);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  int fd_{-1};
  std::string buffered_{};
};

// A signed delivery on a connection of its own; an answer, or why none came.
[[nodiscard]] std::expected<HttpAnswer, std::string> post_delivery(
    std::uint16_t port, std::string_view secret, std::string_view delivery_id,
    std::string_view event, std::string_view body,
    std::string_view path = "/webhook",
    std::string_view content_type = "application/json");

// GET `target` (a path and its query) on a connection of its own.
[[nodiscard]] std::expected<HttpAnswer, std::string> http_get(
    std::uint16_t port, std::string_view target);

// Starts `args` (the program first) with `environment` as its whole
// environment, standard input and output on /dev/null and standard error
// written to `log` (emptied first, unless `append`). The child's id, or -1
// when it could not be started.
[[nodiscard]] pid_t spawn_logged(std::vector<std::string> args,
                                 std::vector<std::string> environment,
                                 const std::string& log, bool append);

}  // namespace service::tools::testing
