// A small HTTP/1.1 server over libmicrohttpd: listens on one address, reads
// each request's body up to a bound, and hands the whole request to a
// handler that answers it.
//
// Threads: the handler is called from the server's own threads, several at
// once; it must be safe for that. `start`, `port` and `stop` belong to the
// thread that owns the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::tools {

// GitHub sends at most 25 MB a delivery.
inline constexpr std::size_t MAX_WEBHOOK_BODY = 25 * 1024 * 1024;

// One request as the handler sees it; the views live for the call only.
struct HttpRequest {
  std::string_view method{};
  std::string_view path{};  // without the query
  // The query's arguments, decoded, in the order sent.
  const std::vector<std::pair<std::string, std::string>>* arguments{};
  // Names lower-cased, values as sent, in the order sent.
  const std::vector<std::pair<std::string, std::string>>* headers{};
  std::string_view body{};

  // The first header of that lower-case name, or nothing.
  [[nodiscard]] std::optional<std::string_view> header(
      std::string_view lower_name) const;
  // The first query argument of that name, or nothing.
  [[nodiscard]] std::optional<std::string_view> argument(
      std::string_view name) const;
};

struct HttpResponse {
  unsigned status{200};
  std::string content_type{"text/plain; charset=utf-8"};
  std::string body{};
  // Further headers, such as a 405's Allow.
  std::vector<std::pair<std::string, std::string>> headers{};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Told of each request refused without the handler: the status (413 for its
// size, or 0 when a body growing past the bound was cut off unanswered; 411
// for a body without its length) and the request's headers; the body was
// not read.
using HttpRefusal = std::function<void(unsigned status, const HttpRequest&)>;

struct HttpServerOptions {
  std::string listen{"127.0.0.1:8080"};  // "HOST:PORT", "[::1]:PORT"; 0: any
  std::size_t max_body{MAX_WEBHOOK_BODY};
  // Beyond: the oldest connection with no request in hand (none sent
  // whole, or none yet) is closed to admit the new one; with none such, the
  // new one is closed.
  std::size_t max_connections{256};
  // A request's head (its line and headers) not whole this long after its
  // connection opened or its previous request was answered is cut off.
  std::chrono::seconds head_deadline{std::chrono::seconds(5)};
  // A connection that sends or reads nothing this long is closed.
  std::chrono::seconds idle_timeout{std::chrono::seconds(15)};
  // A request not whole this long after its connection opened or its
  // previous request was answered is cut off, so that clients trickling a
  // byte at a time cannot keep every connection.
  std::chrono::seconds request_deadline{std::chrono::seconds(30)};
  unsigned threads{4};  // each serves its share of connections with epoll
  // Bytes a connection may use for its request line and headers.
  std::size_t header_memory{32 * 1024};
  // When set, only a POST to this path with a Content-Length has its body
  // read; any other request is answered from its headers (a chunked body:
  // 411), its body unread.
  std::optional<std::string> body_path{};
  // Body bytes all connections may hold at once: a request that would pass
  // it gets 503 from its headers (one growing past it is cut off), so that
  // unsigned bodies cannot fill the memory before a signature is checked.
  std::size_t max_bodies_held{64 * 1024 * 1024};
  HttpRefusal on_refused{};
};

// An address as given on the command line: an IPv4 address or a bracketed
// IPv6 one, then a port from 0 to 65535.
struct ListenAddress {
  std::string host{};  // without brackets
  std::uint16_t port{0};
  bool ipv6{false};
};
[[nodiscard]] std::expected<ListenAddress, std::string> parse_listen_address(
    std::string_view text);

class HttpServer {
 public:
  struct Daemon;
  HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();  // stops, as `stop`

  // Binds and starts serving; the message names the address and says why
  // not (in use, not an address of this host, ...).
  [[nodiscard]] std::expected<void, std::string> start(
      const HttpServerOptions& options, HttpHandler handler);
  // The port bound (the one chosen when 0 was asked for); 0 when stopped.
  [[nodiscard]] std::uint16_t port() const;
  // Stops accepting connections at once; requests in hand are answered.
  void stop_accepting();
  // Closes every connection and joins the threads. Idempotent.
  void stop();

 private:
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace service::tools
