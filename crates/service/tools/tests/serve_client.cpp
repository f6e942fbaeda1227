/*
 * Builds HTTP/1.1 requests as text, carries them over a blocking loopback socket and parses the
 * answers, and starts a child process with its standard streams redirected. The two one-shot
 * helpers, for a signed POST and a plain GET, open a connection, pass it one request through
 * `exchange`, and close it on return. A connection held by the caller can carry many exchanges,
 * since bytes read past one answer stay in `buffered_` for the next `receive`. Socket failures
 * come back as text made from errno.
 */
#include "serve_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "serve/webhook.hpp"

namespace service::tools::testing {
namespace {

// Folds only ASCII A to Z, so header names compare alike whatever the locale; other bytes pass
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads errno, so it must run before any other call that could change it.
std::string system_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string delivery_request(std::string_view path, std::string_view secret,
                             std::string_view delivery_id,
                             std::string_view event, std::string_view body,
                             std::string_view content_type) {
  std::string request = "POST ";
  request.append(path);
  request.append(
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: GitHub-Hookshot/test\r\n"
      "Content-Type: ");
  request.append(content_type);
  request.append("\r\nX-GitHub-Event: ");
  request.append(event);
  request.append("\r\nX-GitHub-Delivery: ");
  request.append(delivery_id);
  request.append("\r\n");
  // The signature covers the exact bytes of `body`, so the same bytes must be appended below,
  // unaltered.
  if (!secret.empty()) {
    request.append("X-Hub-Signature-256: ");
    request.append(webhook_signature(secret, body));
    request.append("\r\n");
  }
  request.append("Content-Length: ");
  request.append(std::to_string(body.size()));
  request.append("\r\n\r\n");
  request.append(body);
  return request;
}

std::expected<HttpConnection, std::string> HttpConnection::open(
    std::uint16_t port, std::string_view host,
    std::chrono::milliseconds timeout) {
  const bool ipv6 = host.find(':') != host.npos;
  const int fd =
      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("socket"));
  // Takes ownership of the socket at once, so a failed connect below closes it on return. The
  // error text is built before that close can touch errno.
  HttpConnection connection(fd);
  timeval bound{};
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. Zero would mean no
  // time limit to the socket options.
  bound.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  bound.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  // Sends small requests at once instead of holding them back while earlier data is
  // unacknowledged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string host_text(host);
  int connected = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, host_text.c_str(), &address.sin6_addr);
    connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host_text.c_str(), &address.sin_addr);
    connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (connected != 0) return std::unexpected(system_error("connect"));
  return connection;
}

// Leaves -1 in the source, so its destructor does not close the descriptor now owned here. Unread
// bytes move along, as they belong to the same stream.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffered_(std::move(other.buffered_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  // Without this check, assigning a connection to itself would close its own socket.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop drops what went and sends the rest.
    // MSG_NOSIGNAL makes a closed peer an error here rather than a SIGPIPE that could end the
    // process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<HttpAnswer, std::string> HttpConnection::receive() {
  // Appends one chunk of at most 16384 bytes. It is called only while an answer is incomplete, so
  // an end of stream counts as a failure; an expired timeout is one too, reported by recv.
  const auto fill = [&]() -> std::expected<void, std::string> {
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(system_error("recv"));
      if (got == 0) return std::unexpected("the server closed the connection");
      buffered_.append(chunk, static_cast<std::size_t>(got));
      return {};
    }
  };
  std::size_t end = 0;
  // Searches what is buffered before reading, as the previous call may have left the next answer's
  // start there.
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
  const std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  HttpAnswer answer;
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // The status digits sit at offsets 9 to 11, as in "HTTP/1.1 200 OK", so a line under 12
  // characters cannot hold them.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return std::unexpected("not an HTTP answer: " + status_line);
  }
  std::from_chars(status_line.data() + 9, status_line.data() + 12,
                  answer.status);
  std::size_t length = 0;
  // `head` stops before the blank line, so the last header has no line end and `line_end` becomes
  // npos, ending the loop. It advances before the `continue` below, so a line without a colon is
  // skipped.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos
                                                         : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.erase(0, 1);
    if (name == "content-length") {
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    answer.headers.emplace_back(std::move(name), std::move(value));
  }
  // A 304 may state a length yet carry no body; waiting for one would last until the timeout.
  if (answer.status == 204 || answer.status == 304) length = 0;
  while (buffered_.size() < length) {
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
  answer.body = buffered_.substr(0, length);
  // Removes this body only: with a length of 5 and 9 bytes buffered, 4 remain for the next answer.
  buffered_.erase(0, length);
  return answer;
}

std::expected<HttpAnswer, std::string> HttpConnection::exchange(
    std::string_view request) {
  if (auto sent = send(request); !sent) return std::unexpected(sent.error());
  return receive();
}

std::expected<HttpAnswer, std::string> post_delivery(
    std::uint16_t port, std::string_view secret, std::string_view delivery_id,
    std::string_view event, std::string_view body, std::string_view path,
    std::string_view content_type) {
  auto connection = HttpConnection::open(port);
  if (!connection) return std::unexpected(connection.error());
  return connection->exchange(
      delivery_request(path, secret, delivery_id, event, body, content_type));
}

std::expected<HttpAnswer, std::string> http_get(std::uint16_t port,
                                                std::string_view target) {
  auto connection = HttpConnection::open(port);
  if (!connection) return std::unexpected(connection.error());
  std::string request = "GET ";
  request.append(target);
  request.append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return connection->exchange(request);
}

pid_t spawn_logged(std::vector<std::string> args,
                   std::vector<std::string> environment, const std::string& log,
                   bool append) {
  // These pointers refer into the by-value `args` and `environment`, which outlive the spawn call.
  // Both arrays must end in a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  // Mode 0600 applies only when the log is created; an existing file keeps its permissions.
  posix_spawn_file_actions_addopen(
      &actions, STDERR_FILENO, log.c_str(),
      O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  pid_t pid = -1;
  // `argv[0]` is used as a path, with no PATH search, so `args` must not be empty. The result is
  // an error number, zero on success; the caller has to wait for the child.
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace service::tools::testing
