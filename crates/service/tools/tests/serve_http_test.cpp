// The webhook's address on loopback, in this process: signed deliveries of
// each kind, the routes it does not serve, a body over the bound, and slow
// and idle clients beside deliveries that keep being accepted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "serve/http_server.hpp"
#include "serve/serve_routes.hpp"
#include "serve_client.hpp"

namespace service::tools {
namespace {

namespace store = sync::recipient_store;
using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::item_event_body;
using testing::post_delivery;

constexpr std::string_view SECRET = "It's a Secret to Everybody";
constexpr std::string_view PROJECT = "PVT_kwDOproject";

// Texts joined; "literal" + std::string trips GCC 12's -Wrestrict.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

// A webhook server on an ephemeral loopback port, over a journal in a
// folder of its own; stopped and removed at the end of the test.
class WebhookServer {
 public:
  explicit WebhookServer(HttpServerOptions options = {},
                         std::string listen = "127.0.0.1:0")
      : dir_(std::filesystem::temp_directory_path() /
             join({"serve_http_", std::to_string(::getpid()), "_",
                   std::to_string(next_id())})),
        journals_(
            (std::filesystem::create_directories(dir_), dir_ / "j").string(),
            5s, &metrics) {
    routes_.webhook = {
        .secret = SECRET,
        .project_node_id = PROJECT,
        .record =
            [this](const store::Delivery& d) { return journals_.record(d); },
        .notify = [this] { ++notified; },
        .max_body = options.max_body};
    routes_.metrics = &metrics;
    routes_.log = {.quiet = true};
    options.listen = std::move(listen);
    options.on_refused = webhook_refusals(routes_);
    started_ = server_.start(options, webhook_address(routes_));
  }
  ~WebhookServer() {
    server_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] const std::expected<void, std::string>& started() const {
    return started_;
  }
  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] std::string journal_path() const {
    return (dir_ / "j").string();
  }

  ServeMetrics metrics;
  std::atomic<int> notified{0};

 private:
  static int next_id() {
    static std::atomic<int> id{0};
    return ++id;
  }
  std::filesystem::path dir_;
  JournalWriter journals_;
  ServeRoutes routes_;
  HttpServer server_;
  std::expected<void, std::string> started_;
};

int status_of(const std::expected<testing::HttpAnswer, std::string>& answer) {
  if (!answer) {
    ADD_FAILURE() << answer.error();
    return 0;
  }
  return answer->status;
}

// A request's head, then up to `body_bytes` of a chunked body, sent until
// the server closes; what it answers. Status 0: cut off, no answer.
struct HeadCase {
  const char* name;
  std::string head;
  std::size_t body_bytes;
  int status;
};

void expect_answer(std::uint16_t port, const HeadCase& c) {
  SCOPED_TRACE(c.name);
  auto connection = HttpConnection::open(port);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(connection->send(c.head));
  const std::string chunk =
      join({"1000\r\n", std::string(0x1000, 'x'), "\r\n"});
  for (std::size_t sent = 0; sent < c.body_bytes; sent += 0x1000) {
    // The server may close once it has answered: stop sending then.
    if (!connection->send(chunk)) break;
  }
  const auto answer = connection->receive();
  if (c.status == 0) {
    EXPECT_FALSE(answer) << answer->status;
  } else {
    EXPECT_EQ(status_of(answer), c.status);
  }
}

TEST(ServeHttp, AnswersSignedDeliveriesOfEachKind) {
  WebhookServer server;
  ASSERT_TRUE(server.started()) << server.started().error();
  const std::string created = item_event_body(PROJECT, "PVTI_a", "created");
  struct Case {
    const char* name;
    std::string secret;
    std::string delivery_id;
    std::string event;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"an item of the project", std::string(SECRET), "d1", "projects_v2_item",
       created, 202},
      {"the same delivery again", std::string(SECRET), "d1", "projects_v2_item",
       created, 202},
      {"another project", std::string(SECRET), "d2", "projects_v2_item",
       item_event_body("PVT_other", "PVTI_a", "edited"), 204},
      {"ping", std::string(SECRET), "d3", "ping", R"({"zen":"x"})", 200},
      {"unsigned", "", "d4", "projects_v2_item", created, 401},
      {"signed with another secret", "guess", "d5", "projects_v2_item", created,
       401},
      {"not JSON", std::string(SECRET), "d6", "projects_v2_item", "{", 400},
      // Far more than a connection's 32 KiB for its headers.
      {"3 MB, under the bound", std::string(SECRET), "d7", "projects_v2_item",
       join({R"({"padding":")", std::string(3 << 20, 'x'), R"(",)",
             std::string_view(created).substr(1)}),
       202},
  };
  // One kept-alive connection, as the proxy keeps one: each answer must end
  // where its length says (a 204 has no body).
  auto connection = HttpConnection::open(server.port());
  ASSERT_TRUE(connection) << connection.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = connection->exchange(testing::delivery_request(
        "/webhook", c.secret, c.delivery_id, c.event, c.body));
    EXPECT_EQ(status_of(answer), c.status);
  }
  EXPECT_EQ(server.notified.load(), 2);
  EXPECT_EQ(server.metrics.deliveries_accepted.load(), 2u);
  EXPECT_EQ(server.metrics.deliveries_duplicate.load(), 1u);
  EXPECT_EQ(server.metrics.refused_signature.load(), 2u);
  EXPECT_EQ(server.metrics.pings.load(), 1u);
  auto journal = store::DeliveryJournal::open(server.journal_path(), 1s);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->pending_count(), 1);  // both name PVTI_a
  // The queue's depth as deliveries are recorded, with no worker's batch.
  for (int i = 0; i < 1000 && server.metrics.queue_depth.load() != 1; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server.metrics.queue_depth.load(), 1);

  // What holds personal data is never on the webhook's address.
  for (const char* target : {"/changes?since=0", "/metrics", "/", "/web"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(status_of(testing::http_get(server.port(), target)), 404);
  }
  EXPECT_EQ(status_of(testing::http_get(server.port(), "/healthz")), 200);
}

// Deliveries that come quicker than the queue is counted are counted once
// the wait is over, with no further delivery to prompt it.
TEST(ServeHttp, TheQueueDepthCatchesUpWithABurst) {
  WebhookServer server;
  ASSERT_TRUE(server.started()) << server.started().error();
  for (const char* item : {"PVTI_a", "PVTI_b", "PVTI_c", "PVTI_b"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(
        status_of(post_delivery(
            server.port(), SECRET,
            join({"q-", item, "-", std::to_string(server.notified.load())}),
            "projects_v2_item", item_event_body(PROJECT, item, "edited"))),
        202);
  }
  for (int i = 0; i < 3000 && server.metrics.queue_depth.load() != 3; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server.metrics.queue_depth.load(), 3);
}

TEST(ServeHttp, ListensOnIpv6Loopback) {
  WebhookServer server({}, "[::1]:0");
  if (!server.started()) GTEST_SKIP() << "no ::1 here";
  auto connection = HttpConnection::open(server.port(), "::1");
  ASSERT_TRUE(connection) << connection.error();
  const auto answer = connection->exchange(
      testing::delivery_request("/webhook", SECRET, "d1", "projects_v2_item",
                                item_event_body(PROJECT, "PVTI_a", "created")));
  EXPECT_EQ(status_of(answer), 202);
}

TEST(ServeHttp, RefusesAnOversizedBodyUnread) {
  WebhookServer server({.max_body = 64 * 1024});
  ASSERT_TRUE(server.started()) << server.started().error();
  const std::string headers =
      "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-GitHub-Event: projects_v2_item\r\nX-GitHub-Delivery: big\r\n";
  const HeadCase cases[] = {
      // Answered from the headers: the body is never sent.
      {"a Content-Length over the bound",
       join({headers, "Content-Length: 26214401\r\n\r\n"}), 0, 413},
      {"a Content-Length past any size",
       join({headers, "Content-Length: 99999999999999999999999\r\n\r\n"}), 0,
       413},
      // Cut off once the body grows past the bound, well before its end:
      // no answer can be sent before a request is whole.
      {"a chunked body that grows past it",
       join({headers, "Transfer-Encoding: chunked\r\n\r\n"}), 200 * 1024, 0},
  };
  for (const HeadCase& c : cases) expect_answer(server.port(), c);
  // A length past any size is answered by libmicrohttpd itself, before the
  // route is told.
  EXPECT_EQ(server.metrics.refused_too_large.load(), 2u);
  EXPECT_EQ(server.notified.load(), 0);
}

TEST(ServeHttp, ReadsNoBodyOutsideTheWebhookNorPastWhatAllMayHold) {
  WebhookServer server({.max_body = 64 * 1024,
                        .body_path = "/webhook",
                        .max_bodies_held = 16 * 1024});
  ASSERT_TRUE(server.started()) << server.started().error();
  const auto request = [](std::string_view line, std::string_view length) {
    return join({line, " HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                 "X-GitHub-Event: projects_v2_item\r\n", length, "\r\n"});
  };
  const HeadCase cases[] = {
      // Answered from the headers, the body never sent: no signature can
      // make these a delivery.
      {"a body to another path",
       request("POST /nowhere", "Content-Length: 40000\r\n"), 0, 404},
      {"a body with another method",
       request("PUT /webhook", "Content-Length: 40000\r\n"), 0, 405},
      // Within the bound of one body, past what all bodies may hold at once.
      {"a length past what all may hold",
       request("POST /webhook", "Content-Length: 40000\r\n"), 0, 503},
      // No length to check: asked for one, the body unread.
      {"a chunked body",
       request("POST /webhook", "Transfer-Encoding: chunked\r\n"), 40 * 1024,
       411},
      // Which frames the body is anyone's guess: a proxy may guess otherwise.
      {"two Content-Lengths that differ",
       request("POST /webhook",
               "Content-Length: 10\r\nContent-Length: 2000\r\n"),
       0, 400},
  };
  for (const HeadCase& c : cases) expect_answer(server.port(), c);
  // A 405 says what is allowed (RFC 9110).
  auto connection = HttpConnection::open(server.port());
  ASSERT_TRUE(connection) << connection.error();
  const auto put = connection->exchange(
      "PUT /webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(put->status, 405);
  EXPECT_NE(
      std::ranges::find(put->headers,
                        std::pair<std::string, std::string>{"allow", "POST"}),
      put->headers.end());
  // Each is counted by its status.
  const auto refused = [&](RefusedRequest kind) {
    return server.metrics.refused_requests[0][static_cast<std::size_t>(kind)]
        .load();
  };
  EXPECT_EQ(refused(RefusedRequest::NotFound), 1u);
  EXPECT_EQ(refused(RefusedRequest::WrongMethod), 2u);
  EXPECT_EQ(refused(RefusedRequest::LengthRequired), 1u);
  // What is held is let go: a delivery within the bounds is still served.
  EXPECT_EQ(status_of(post_delivery(
                server.port(), SECRET, "after", "projects_v2_item",
                item_event_body(PROJECT, "PVTI_a", "edited"))),
            202);
  EXPECT_EQ(server.notified.load(), 1);
}

TEST(ServeHttp, CutsOffARequestTrickledPastItsDeadline) {
  WebhookServer server({.request_deadline = 1s});
  ASSERT_TRUE(server.started()) << server.started().error();
  // Kept alive and prompt: each request has its own deadline.
  auto prompt = HttpConnection::open(server.port());
  ASSERT_TRUE(prompt) << prompt.error();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "prompt-" + std::to_string(i);
    EXPECT_EQ(status_of(prompt->exchange(testing::delivery_request(
                  "/webhook", SECRET, id, "projects_v2_item",
                  item_event_body(PROJECT, "PVTI_p", "edited")))),
              202);
    std::this_thread::sleep_for(600ms);
  }
  // A byte every 100 ms is never idle, but the request is never whole.
  auto slow = HttpConnection::open(server.port());
  ASSERT_TRUE(slow) << slow.error();
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - began < 5s) {
    closed = !slow->send("X");
    char byte = 0;
    closed = closed || ::recv(slow->fd(), &byte, 1, MSG_DONTWAIT) == 0;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

TEST(ServeHttp, SlowAndIdleClientsHoldNoDeliveryUp) {
  WebhookServer server;
  ASSERT_TRUE(server.started()) << server.started().error();
  // 200 connections that send nothing, and one that sends a byte at a time.
  std::vector<HttpConnection> idle;
  for (int i = 0; i < 200; ++i) {
    auto connection = HttpConnection::open(server.port());
    ASSERT_TRUE(connection) << i << ": " << connection.error();
    idle.push_back(std::move(*connection));
  }
  std::atomic<bool> done{false};
  std::thread slow([&] {
    auto connection = HttpConnection::open(server.port());
    if (!connection) return;
    const std::string request = testing::delivery_request(
        "/webhook", SECRET, "slow", "projects_v2_item",
        item_event_body(PROJECT, "PVTI_slow", "edited"));
    // A byte every 100 ms for at most 3 s: never whole.
    for (std::size_t at = 0; at < 30 && !done; ++at) {
      if (!connection->send(request.substr(at, 1))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread oversized([&] {
    auto connection = HttpConnection::open(server.port());
    if (!connection) return;
    static_cast<void>(
        connection->send("POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Length: "
                         "30000000\r\n\r\n"));
    static_cast<void>(connection->receive());
  });
  // Meanwhile signed deliveries are answered, each within the client's
  // 5-second bound.
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string id = join({"d", std::to_string(i)});
    accepted +=
        status_of(post_delivery(
            server.port(), SECRET, id, "projects_v2_item",
            item_event_body(PROJECT, join({"PVTI_", id}), "edited"))) == 202;
  }
  done = true;
  slow.join();
  oversized.join();
  EXPECT_EQ(accepted, 40);
  EXPECT_EQ(server.metrics.refused_too_large.load(), 1u);
}

// Connections from other loopback addresses that hold the server's slots:
// each sends `trickle` a byte every `every`, or nothing when it is empty,
// and any the server closes is opened again, as an attacker would.
class Attack {
 public:
  Attack(std::uint16_t port, int first_source, std::size_t count,
         std::string trickle, std::chrono::milliseconds every)
      : port_(port),
        first_source_(first_source),
        trickle_(std::move(trickle)),
        every_(every),
        sockets_(count, -1),
        sent_(count, 0) {
    thread_ = std::thread([this] { run(); });
  }
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;
  ~Attack() {
    stop_ = true;
    thread_.join();
    for (const int fd : sockets_) {
      if (fd >= 0) ::close(fd);
    }
  }

  [[nodiscard]] std::size_t reopened() const { return reopened_.load(); }

 private:
  // 500 connections from each of 127.0.0.N, N from `first_source` up.
  int open(std::size_t index) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const std::string source =
        "127.0.0." +
        std::to_string(first_source_ + static_cast<int>(index / 500));
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Closed by the server (an end, or an error other than "not yet").
  static bool closed(int fd) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                        errno != ENOTCONN);
  }

  void run() {
    auto next_byte = std::chrono::steady_clock::now() + every_;
    while (!stop_) {
      const bool send_now = std::chrono::steady_clock::now() >= next_byte;
      if (send_now) next_byte += every_;
      for (std::size_t i = 0; i < sockets_.size() && !stop_; ++i) {
        if (sockets_[i] >= 0 && closed(sockets_[i])) {
          ::close(sockets_[i]);
          sockets_[i] = -1;
          ++reopened_;
        }
        if (sockets_[i] < 0) {
          sockets_[i] = open(i);
          sent_[i] = 0;
        }
        // A new one sends its first byte at once, as a delivery does.
        if (sockets_[i] >= 0 && (send_now || sent_[i] == 0) &&
            !trickle_.empty() && sent_[i] < trickle_.size() &&
            ::send(sockets_[i], trickle_.data() + sent_[i], 1,
                   MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++sent_[i];
        }
      }
      std::this_thread::sleep_for(250ms);
    }
  }

  std::uint16_t port_;
  int first_source_;
  std::string trickle_;
  std::chrono::milliseconds every_;
  std::vector<int> sockets_;
  std::vector<std::size_t> sent_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// Idle connections and connections trickling their head a byte every five
// seconds, far more than the server's slots, from other addresses: a signed
// delivery from 127.0.0.1 is still answered within two seconds throughout.
TEST(ServeHttp, HoldsNoSignedDeliveryUpUnderIdleAndTricklingFloods) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t SLOW = 500;
  constexpr std::size_t MAX_CONNECTIONS = 256;
  // Each attacking socket, the server's end of a slot, and room to spare.
  const std::size_t idle_count = std::min<std::size_t>(
      5000, files.rlim_cur > 4 * MAX_CONNECTIONS + SLOW
                ? files.rlim_cur - 4 * MAX_CONNECTIONS - SLOW
                : 0);
  ASSERT_GE(idle_count, 2 * MAX_CONNECTIONS) << "too few files";
  WebhookServer server({.max_connections = MAX_CONNECTIONS,
                        .threads = 16,
                        .body_path = "/webhook"});
  ASSERT_TRUE(server.started()) << server.started().error();

  const Attack idle(server.port(), 2, idle_count, "", 5s);
  const Attack slow(server.port(), 2 + static_cast<int>(idle_count / 500) + 1,
                    SLOW, "POST /webhook HTTP/1.1\r\nHost: x\r\n", 5s);
  std::this_thread::sleep_for(1s);
  auto slowest = std::chrono::steady_clock::duration::zero();
  int accepted = 0;
  int sent = 0;
  // Past the moment the server cuts the trickling heads, all opened at
  // once, and they come back at once; and then a margin.
  const auto lasting = HttpServerOptions{}.head_deadline + 2s;
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < lasting) {
    const std::string id = join({"flood-", std::to_string(sent++)});
    const auto start = std::chrono::steady_clock::now();
    const auto answer =
        post_delivery(server.port(), SECRET, id, "projects_v2_item",
                      item_event_body(PROJECT, join({"PVTI_", id}), "edited"));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    if (answer && answer->status == 202) {
      ++accepted;
    } else {
      ADD_FAILURE() << id << ": "
                    << (answer ? std::to_string(answer->status)
                               : answer.error());
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(accepted, sent);
  const auto slowest_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  RecordProperty("slowest_ms", std::to_string(slowest_ms));
  EXPECT_LT(slowest, 2s) << slowest_ms << " ms";
  // The floods held on: what the server closed was opened again.
  EXPECT_GT(idle.reopened() + slow.reopened(), 0u);
}

TEST(ServeHttp, ConcurrentRedeliveriesAreRecordedOnce) {
  WebhookServer server;
  ASSERT_TRUE(server.started()) << server.started().error();
  constexpr int THREADS = 6;
  constexpr int IDS = 20;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      auto connection = HttpConnection::open(server.port());
      if (!connection) return;
      for (int i = 0; i < IDS; ++i) {
        const std::string id = join({"d", std::to_string(i)});
        const auto answer = connection->exchange(testing::delivery_request(
            "/webhook", SECRET, id, "projects_v2_item",
            item_event_body(PROJECT, "PVTI_x", "edited")));
        accepted += answer && answer->status == 202;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), THREADS * IDS);
  EXPECT_EQ(server.notified.load(), IDS);
  EXPECT_EQ(server.metrics.deliveries_accepted.load(),
            static_cast<std::uint64_t>(IDS));
  EXPECT_EQ(server.metrics.deliveries_duplicate.load(),
            static_cast<std::uint64_t>(IDS * (THREADS - 1)));
}

}  // namespace
}  // namespace service::tools
