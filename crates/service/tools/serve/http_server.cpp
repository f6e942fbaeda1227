// The server over libmicrohttpd, whose pool of epoll threads serves every
// connection without a thread each: a slow or idle client holds a
// connection slot and a little memory, never a thread.
#include "serve/http_server.hpp"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace service::tools {

namespace {

// The value of the first pair named `name`, or nothing.
std::optional<std::string_view> first_value(
    const std::vector<std::pair<std::string, std::string>>* pairs,
    std::string_view name) {
  if (pairs == nullptr) return std::nullopt;
  for (const auto& [key, value] : *pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(
    std::string_view lower_name) const {
  return first_value(headers, lower_name);
}

std::optional<std::string_view> HttpRequest::argument(
    std::string_view name) const {
  return first_value(arguments, name);
}

std::expected<ListenAddress, std::string> parse_listen_address(
    std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected(
        "an address is HOST:PORT, such as 127.0.0.1:8080 "
        "or [::1]:8080, not \"" +
        std::string(text) + "\"");
  };
  ListenAddress address;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6. A bracket at the very end, as in "[::1]", has no port and is refused.
    const std::size_t close = text.find(']');
    if (close == text.npos || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return refuse();
    }
    address.host = std::string(text.substr(1, close - 1));
    address.ipv6 = true;
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // More than one colon means an IPv6 address without brackets: in "::1:8080" the port could not
    // be told from the address.
    if (colon == text.npos || text.find(':') != colon) return refuse();
    address.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // Wider than a port, so that 70000 is read whole and refused by the range check rather than
  // wrapped into 16 bits.
  unsigned value = 0;
  const auto [end, failure] =
      std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80x" stops before its end, and a sign is not accepted for an
  // unsigned value.
  if (port.empty() || failure != std::errc() ||
      end != port.data() + port.size() || value > 65535) {
    return refuse();
  }
  address.port = static_cast<std::uint16_t>(value);
  // Room for the larger of the two address kinds. The bytes are thrown away; the call only proves
  // that the host is a numeric address, so a name such as "localhost" is refused and nothing is
  // resolved.
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(),
                bytes) != 1) {
    return refuse();
  }
  return address;
}

namespace {

// What one request gathers across the server's calls.
struct Exchange {
  explicit Exchange(std::atomic<std::size_t>& held_by_all)
      : held(held_by_all) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Gives back what this body added to the shared count. It relies on `body` growing only after
  // the same number of bytes was added to `held`.
  ~Exchange() { held.fetch_sub(body.size()); }

  std::atomic<std::size_t>& held;  // the body bytes of every connection
  std::string body{};
  // Set once the request has been answered or cut off; a further call for it then ends the
  // connection.
  bool answered{false};
};

// Copies the connection's headers or query arguments into a list that the handler's views can
// point to. `lower` folds the names, for headers; argument names keep their case.
std::vector<std::pair<std::string, std::string>> values_of(
    MHD_Connection* connection, MHD_ValueKind kind, bool lower) {
  std::vector<std::pair<std::string, std::string>> values;
  // The C callback cannot capture anything, so what it needs travels through its `cls` pointer. It
  // stays on this stack, as the iteration ends before the call returns.
  struct Gather {
    std::vector<std::pair<std::string, std::string>>* into;
    bool lower;
  } gather{&values, lower};
  MHD_get_connection_values_n(
      connection, kind,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size,
         const char* value, size_t value_size) -> MHD_Result {
        auto* g = static_cast<Gather*>(cls);
        std::string name(key, key_size);
        if (g->lower) {
          std::ranges::transform(name, name.begin(), [](char c) {
            // ASCII letters only, so the result does not depend on the locale.
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
          });
        }
        g->into->emplace_back(
            std::move(name),
            value == nullptr ? std::string() : std::string(value, value_size));
        return MHD_YES;
      },
      &gather);
  return values;
}

// Two Content-Length headers that disagree: which one frames the body is
// anyone's guess, and a proxy that guessed otherwise would be smuggled a
// request (RFC 9112, 6.3).
bool lengths_differ(MHD_Connection* connection) {
  std::optional<std::string> first;
  bool differ = false;
  for (const auto& [name, value] :
       values_of(connection, MHD_HEADER_KIND, true)) {
    if (name != "content-length") continue;
    if (!first) {
      first = value;
    } else if (value != *first) {
      differ = true;
    }
  }
  return differ;
}

MHD_Result answer(MHD_Connection* connection, const HttpResponse& response) {
  MHD_Response* made = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (made == nullptr) return MHD_NO;
  MHD_add_response_header(made, MHD_HTTP_HEADER_CONTENT_TYPE,
                          response.content_type.c_str());
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(made, name.c_str(), value.c_str());
  }
  const MHD_Result queued =
      MHD_queue_response(connection, response.status, made);
  MHD_destroy_response(made);
  return queued;
}

}  // namespace

struct HttpServer::Daemon {
  HttpServerOptions options{};
  HttpHandler handler{};
  MHD_Daemon* daemon{nullptr};
  int listen_fd{-1};
  // True once libmicrohttpd has handed the listening socket back, which makes `stop` the one to
  // close it.
  bool quiesced{false};
  std::uint16_t port{0};
  // The sum of the body bytes in all open exchanges, raised piece by piece in `on_request` and
  // lowered when an exchange is deleted.
  std::atomic<std::size_t> bodies_held{0};

  // Each open connection, for the request deadline: its socket and when its
  // request began. A closed one leaves before its socket is closed.
  struct Tracked {
    int fd{-1};
    std::chrono::steady_clock::time_point began{};
    // Bytes received before its request began; it has sent one since.
    std::uint64_t before{0};
    bool spoke{false};
    // Its request's head is whole, read or waiting; set by the server's
    // thread without the lock, which making room may hold a while.
    std::atomic<bool> head{false};
    bool whole{false};  // its request is in the handler
    bool cut{false};
  };
  std::mutex tracked_mutex;
  std::condition_variable sweeping;
  bool stopping{false};
  std::unordered_map<MHD_Connection*, Tracked> tracked;
  std::size_t open{0};       // tracked and not cut
  std::vector<char> peeked;  // what head_waiting last saw
  std::thread sweeper;

  void track(MHD_Connection* connection, void** context,
             MHD_ConnectionNotificationCode code) {
    const std::lock_guard lock(tracked_mutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      const auto found = tracked.find(connection);
      if (found == tracked.end()) return;
      if (!found->second.cut) --open;
      tracked.erase(found);
      return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    Tracked& added = tracked[connection];
    added.fd = info->connect_fd;
    added.began = std::chrono::steady_clock::now();
    *context = &added;
    // Accepted once its first bytes came, a delivery has its head here
    // already, before the server reads it: it is no one to close for room.
    added.head = head_waiting(added.fd);
    if (++open > options.max_connections) make_room(&added, false);
  }

  // Whether the bytes the kernel holds unread for the connection end a
  // request's head: a line, then an empty one. Empty lines before a
  // request line are no head, lest a client keep its slot with them.
  bool head_waiting(int fd) {
    peeked.resize(options.header_memory);
    const ssize_t got = ::recv(fd, peeked.data(), peeked.size(),
                               MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got <= 0) return false;
    std::string_view bytes(peeked.data(), static_cast<std::size_t>(got));
    const std::size_t start = bytes.find_first_not_of("\r\n");
    if (start == bytes.npos) return false;
    bytes.remove_prefix(start);
    return bytes.find("\n\r\n") != bytes.npos ||
           bytes.find("\n\n") != bytes.npos;
  }

  // A connection this young may have its first bytes, or its head, on the
  // way; under a flood of new ones, each would be closed by the next before
  // its head came if the youngest were not spared.
  static constexpr auto YOUNG = std::chrono::seconds(1);
  // Younger still, and silent, it is spared even before those trickling:
  // its bytes may be a moment behind its handshake.
  static constexpr auto JUST_OPENED = std::chrono::milliseconds(50);

  // Past the limit, closes a connection with no request in hand to admit
  // a new one. Those older than YOUNG go first: one that has sent nothing,
  // else the one that sent least of the oldest few still sending their
  // heads (a delivery's head comes whole, a trickle a byte at a time);
  // then a silent one older than JUST_OPENED, then a young one trickling.
  // None whose head has come whole is among them, read by the server or
  // not. So idle or trickling clients, however many and however quick to
  // come back, cannot keep out a delivery, which sends its head at once.
  // Returns whether one was closed: none just opened is, nor one sending a
  // body unless `all` and requests alone pass the limit; the sweep sees to
  // those once they could speak, and meanwhile the limit is passed
  // (libmicrohttpd's own is set higher).
  bool make_room(const Tracked* added, bool all) {
    const auto now = std::chrono::steady_clock::now();
    const auto settled = now - YOUNG;
    const auto open_besides = [&](const Tracked& entry) {
      return !entry.cut && !entry.whole && &entry != added;
    };
    const auto oldest = [&](auto wanted) {
      Tracked* found = nullptr;
      for (auto& [connection, entry] : tracked) {
        if (!open_besides(entry) || !wanted(entry)) continue;
        if (found == nullptr || entry.began < found->began) found = &entry;
      }
      return found;
    };
    // The first that has sent nothing; each is asked its bytes until it
    // has sent some, which it is then known for.
    const auto quiet = [&](auto since) -> Tracked* {
      while (Tracked* candidate = oldest([&](const Tracked& e) {
               return !e.head && !e.spoke && e.began <= since;
             })) {
        if (bytes_received(candidate->fd) == candidate->before) {
          return candidate;
        }
        candidate->spoke = true;
      }
      return nullptr;
    };
    const auto least_sent = [&](auto since) -> Tracked* {
      std::vector<Tracked*> heading;
      for (auto& [connection, entry] : tracked) {
        if (open_besides(entry) && !entry.head && entry.spoke &&
            entry.began <= since) {
          heading.push_back(&entry);
        }
      }
      constexpr std::ptrdiff_t FEW = 8;
      const auto few =
          heading.begin() + std::min<std::ptrdiff_t>(FEW, std::ssize(heading));
      std::ranges::partial_sort(heading, few, {}, &Tracked::began);
      Tracked* found = nullptr;
      std::uint64_t found_bytes = 0;
      for (auto at = heading.begin(); at != few; ++at) {
        const std::uint64_t bytes = bytes_received((*at)->fd) - (*at)->before;
        if (found == nullptr || bytes < found_bytes) {
          found = *at;
          found_bytes = bytes;
        }
      }
      return found;
    };
    const auto requests = [&] {
      return static_cast<std::size_t>(
          std::ranges::count_if(tracked, [](const auto& item) {
            return !item.second.cut && (item.second.head || item.second.whole);
          }));
    };
    const auto fresh = now - JUST_OPENED;
    for (;;) {
      Tracked* closing = quiet(settled);
      if (closing == nullptr) closing = least_sent(settled);
      if (closing == nullptr) closing = quiet(fresh);
      if (closing == nullptr) closing = least_sent(now);
      // What is left is just opened, or sending a body. Those just opened
      // are judged once they have had time to speak; so a sweep closes one
      // sending a body only while requests alone pass the limit.
      if (closing == nullptr && all && requests() > options.max_connections) {
        closing = oldest([&](const Tracked& e) { return e.began <= fresh; });
      }
      if (closing == nullptr) return false;
      // A head come whole but not read yet (the server's threads lag under
      // load) is a request in progress: it is spared, and another sought.
      // Peeked first: a head the server reads meanwhile is marked by then.
      if (!closing->head) {
        if (head_waiting(closing->fd)) closing->head = true;
        if (closing->head) continue;
      }
      cut(*closing);
      return true;
    }
  }

  void cut(Tracked& entry) {
    // The server's own thread sees the socket end and closes it.
    ::shutdown(entry.fd, SHUT_RDWR);
    entry.cut = true;
    --open;
  }

  // Bytes the peer has sent on the connection, read or not; unknown: some.
  static std::uint64_t bytes_received(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) +
                   sizeof info.tcpi_bytes_received) {
      return 1;
    }
    return info.tcpi_bytes_received;
  }

  // The head is whole: the handler is asked about the request. The entry
  // outlives the connection's calls: it leaves when the connection closes.
  static void mark_head(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      static_cast<Tracked*>(info->socket_context)->head = true;
    }
  }

  // The request is whole (true) or answered (false: the next one begins).
  void mark(MHD_Connection* connection, bool whole) {
    const std::lock_guard lock(tracked_mutex);
    const auto found = tracked.find(connection);
    if (found == tracked.end()) return;
    found->second.whole = whole;
    if (!whole) {
      // Kept alive and silent since its answer, it is as idle as a new one.
      found->second.before = bytes_received(found->second.fd);
      found->second.spoke = false;
      found->second.head = false;
      found->second.began = std::chrono::steady_clock::now();
    }
  }

  void sweep() {
    std::unique_lock lock(tracked_mutex);
    while (!sweeping.wait_for(lock, std::chrono::milliseconds(100),
                              [this] { return stopping; })) {
      const auto now = std::chrono::steady_clock::now();
      const auto late = now - options.request_deadline;
      const auto headless =
          now - std::min(options.head_deadline, options.request_deadline);
      for (auto& [connection, entry] : tracked) {
        if (entry.whole || entry.cut) continue;
        if (entry.began <= (entry.head ? late : headless)) cut(entry);
      }
      while (open > options.max_connections && make_room(nullptr, true)) {
      }
    }
  }

  // Refuses a body over the bound, reading no more of it. From the headers
  // (a Content-Length over it) the answer is 413; a body that grows past it
  // (chunked) can only be cut off, as libmicrohttpd answers nothing before
  // the request is whole, so the connection is closed.
  MHD_Result refuse_too_large(MHD_Connection* connection, Exchange& exchange,
                              const char* url, const char* method,
                              bool from_headers) {
    exchange.answered = true;
    if (options.on_refused) {
      const auto headers = values_of(connection, MHD_HEADER_KIND, true);
      const HttpRequest request{
          .method = method, .path = url, .headers = &headers};
      // The handler never sees this request, so the callback is the one place where it can be
      // noted. Status 0 stands for no answer sent.
      options.on_refused(from_headers ? MHD_HTTP_CONTENT_TOO_LARGE : 0,
                         request);
    }
    if (!from_headers) return MHD_NO;
    return answer(connection,
                  {.status = MHD_HTTP_CONTENT_TOO_LARGE,
                   .body = "the body is larger than " +
                           std::to_string(options.max_body) + " bytes\n"});
  }

  // Answers a request that may carry no body from its headers alone.
  MHD_Result answer_unread(MHD_Connection* connection, Exchange& exchange,
                           const char* url, const char* method) {
    exchange.answered = true;
    const auto headers = values_of(connection, MHD_HEADER_KIND, true);
    const auto arguments = values_of(connection, MHD_GET_ARGUMENT_KIND, false);
    const HttpRequest request{.method = method,
                              .path = url,
                              .arguments = &arguments,
                              .headers = &headers};
    return answer(connection, handle(request));
  }

  // An exception must not unwind through the C library that called us, so it is turned into a
  // response here.
  HttpResponse handle(const HttpRequest& request) {
    try {
      return handler(request);
    } catch (const std::exception&) {
      // Out of memory or a bug: the client is told, the server goes on.
      return {.status = MHD_HTTP_INTERNAL_SERVER_ERROR,
              .body = "internal error\n"};
    }
  }

  MHD_Result on_request(MHD_Connection* connection, const char* url,
                        const char* method, const char* upload_data,
                        size_t* upload_data_size, void** context) {
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) {
      mark_head(connection);
      auto made = std::make_unique<Exchange>(bodies_held);
      const char* length = MHD_lookup_connection_value(
          connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      std::size_t declared = 0;
      if (length != nullptr) {
        const std::string_view text(length);
        const auto [end, failure] =
            std::from_chars(text.data(), text.data() + text.size(), declared);
        // A length past size_t is past any bound.
        if (failure == std::errc::result_out_of_range) {
          declared = std::numeric_limits<std::size_t>::max();
        }
        static_cast<void>(end);
      }
      *context = made.release();
      exchange = static_cast<Exchange*>(*context);
      if (lengths_differ(connection)) {
        exchange->answered = true;
        return answer(connection,
                      {.status = MHD_HTTP_BAD_REQUEST,
                       .body = "the request gives two Content-Lengths\n"});
      }
      if (declared > options.max_body) {
        return refuse_too_large(connection, *exchange, url, method, true);
      }
      if (options.body_path &&
          (std::string_view(method) != "POST" || *options.body_path != url)) {
        return answer_unread(connection, *exchange, url, method);
      }
      // A body of unknown length could only be cut off past the bound, with
      // no answer: ask for its length instead (GitHub always gives one).
      if (options.body_path && length == nullptr &&
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                      MHD_HTTP_HEADER_TRANSFER_ENCODING) !=
              nullptr) {
        exchange->answered = true;
        if (options.on_refused) {
          const auto headers = values_of(connection, MHD_HEADER_KIND, true);
          options.on_refused(
              MHD_HTTP_LENGTH_REQUIRED,
              {.method = method, .path = url, .headers = &headers});
        }
        return answer(connection,
                      {.status = MHD_HTTP_LENGTH_REQUIRED,
                       .body = "a delivery gives its Content-Length\n"});
      }
      if (declared > options.max_bodies_held - std::min(options.max_bodies_held,
                                                        bodies_held.load())) {
        exchange->answered = true;
        return answer(connection,
                      {.status = MHD_HTTP_SERVICE_UNAVAILABLE,
                       .body = "too many bodies in flight; try again\n"});
      }
      // What was declared is not taken on trust: the rest grows as it comes.
      exchange->body.reserve(std::min<std::size_t>(declared, 64 * 1024));
      return MHD_YES;
    }
    if (exchange->answered) return MHD_NO;
    if (*upload_data_size != 0) {
      if (*upload_data_size > options.max_body - exchange->body.size()) {
        *upload_data_size = 0;
        return refuse_too_large(connection, *exchange, url, method, false);
      }
      const std::size_t size = *upload_data_size;
      *upload_data_size = 0;
      if (bodies_held.fetch_add(size) + size > options.max_bodies_held) {
        bodies_held.fetch_sub(size);
        exchange->answered = true;
        return MHD_NO;  // growing past what all may hold: cut off
      }
      exchange->body.append(upload_data, size);
      return MHD_YES;
    }
    exchange->answered = true;
    mark(connection, true);
    const auto headers = values_of(connection, MHD_HEADER_KIND, true);
    const auto arguments = values_of(connection, MHD_GET_ARGUMENT_KIND, false);
    const HttpRequest request{.method = method,
                              .path = url,
                              .arguments = &arguments,
                              .headers = &headers,
                              .body = exchange->body};
    return answer(connection, handle(request));
  }
};

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { stop(); }

std::expected<void, std::string> HttpServer::start(
    const HttpServerOptions& options, HttpHandler handler) {
  stop();
  auto address = parse_listen_address(options.listen);
  if (!address) return std::unexpected(address.error());
  auto d = std::make_unique<Daemon>();
  d->options = options;
  d->handler = std::move(handler);
  const auto failed = [&](std::string_view what) {
    const int error = errno;
    if (d->listen_fd >= 0) ::close(d->listen_fd);
    d->listen_fd = -1;
    return std::unexpected(
        "cannot listen on " + options.listen + ": " + std::string(what) +
        (error != 0 ? std::string(": ") + std::strerror(error)
                    : std::string()));
  };

  // The socket is bound here, so that a failure says why (MHD says
  // nothing) and port 0 can be read back.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (address->ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address->port);
    inet_pton(AF_INET6, address->host.c_str(), &in6->sin6_addr);
    size = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address->port);
    inet_pton(AF_INET, address->host.c_str(), &in4->sin_addr);
    size = sizeof(sockaddr_in);
  }
  errno = 0;
  d->listen_fd = ::socket(address->ipv6 ? AF_INET6 : AF_INET,
                          SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (d->listen_fd < 0) return failed("no socket");
  const int on = 1;
  ::setsockopt(d->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->ipv6) {
    ::setsockopt(d->listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // The kernel hands a connection over once its first bytes came (or the
  // head's deadline passed): idle ones wait there, holding no slot, and a
  // delivery's head is read as soon as it is accepted.
  const int defer = static_cast<int>(std::clamp<long long>(
      options.head_deadline.count(), 1, std::numeric_limits<int>::max()));
  ::setsockopt(d->listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer,
               sizeof defer);
  if (::bind(d->listen_fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    return failed("cannot bind");
  }
  // As deep a queue as the host allows (net.core.somaxconn caps it): a
  // flood of connections that overflows it drops a delivery's SYN, which
  // its client sends again only a second later.
  if (::listen(d->listen_fd, 65535) != 0) return failed("cannot listen");
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(d->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  d->port =
      ntohs(address->ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  const auto seconds = static_cast<unsigned>(std::clamp<long long>(
      options.idle_timeout.count(), 1, std::numeric_limits<unsigned>::max()));
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
  if (address->ipv6) flags |= MHD_USE_IPv6;
  Daemon* raw = d.get();
  errno = 0;
  d->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr,
      [](void* cls, MHD_Connection* connection, const char* url,
         const char* method, const char* /*version*/, const char* upload_data,
         size_t* upload_data_size, void** context) -> MHD_Result {
        return static_cast<Daemon*>(cls)->on_request(
            connection, url, method, upload_data, upload_data_size, context);
      },
      raw, MHD_OPTION_LISTEN_SOCKET, d->listen_fd, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(std::max(1u, options.threads)),
      MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(std::max<std::size_t>(
          1,
          4 * std::min<std::size_t>(options.max_connections + options.threads,
                                    std::numeric_limits<int>::max() / 4))),
      MHD_OPTION_CONNECTION_TIMEOUT, seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(options.header_memory), MHD_OPTION_NOTIFY_COMPLETED,
      static_cast<MHD_RequestCompletedCallback>(
          [](void* cls, MHD_Connection* connection, void** context,
             MHD_RequestTerminationCode) {
            delete static_cast<Exchange*>(*context);
            *context = nullptr;
            static_cast<Daemon*>(cls)->mark(connection, false);
          }),
      raw, MHD_OPTION_NOTIFY_CONNECTION,
      static_cast<MHD_NotifyConnectionCallback>(
          [](void* cls, MHD_Connection* connection, void** socket_context,
             MHD_ConnectionNotificationCode code) {
            static_cast<Daemon*>(cls)->track(connection, socket_context, code);
          }),
      raw, MHD_OPTION_END);
  if (d->daemon == nullptr) return failed("the HTTP server did not start");
  d->sweeper = std::thread([raw] { raw->sweep(); });
  daemon_ = std::move(d);
  return {};
}

std::uint16_t HttpServer::port() const {
  return daemon_ ? daemon_->port : std::uint16_t{0};
}

void HttpServer::stop_accepting() {
  // Quiescing happens once: a second call, such as the one from `stop`, finds the socket already
  // given back.
  if (!daemon_ || daemon_->quiesced) return;
  // Given back, the socket is ours to close; else MHD still owns it.
  daemon_->quiesced = MHD_quiesce_daemon(daemon_->daemon) != MHD_INVALID_SOCKET;
}

// The order matters: no new connections, then the sweeper joined, then libmicrohttpd's threads
// ended, and only then the socket closed and the state they shared freed.
void HttpServer::stop() {
  if (!daemon_) return;
  stop_accepting();
  {
    // Set under the lock, so the sweeper cannot test the flag, miss the change and then sleep
    // through the notification.
    const std::lock_guard lock(daemon_->tracked_mutex);
    daemon_->stopping = true;
  }
  daemon_->sweeping.notify_all();
  daemon_->sweeper.join();
  MHD_stop_daemon(daemon_->daemon);
  // After the threads are gone, as MHD asks of a quiesced socket.
  if (daemon_->quiesced) ::close(daemon_->listen_fd);
  daemon_.reset();
}

}  // namespace service::tools
