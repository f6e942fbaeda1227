// The webhook receiver's side of `serve` under load: signed deliveries
// accepted per second and their latency, on loopback.
//
//   serve_bench server --journal FILE --port-file FILE
//       The webhook's address as `serve` starts it (the route, its server's
//       options, the journal, synchronous FULL), without the worker; until
//       SIGTERM or SIGINT.
//       Pin it to one core with taskset.
//   serve_bench client --port PORT [--connections 8] [--deliveries 20000]
//       Keep-alive connections posting signed deliveries of distinct ids;
//       prints the rate and the latency's median, 99th percentile and most.
//
// serve_bench.sh runs both, each pinned to cores of its own.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve/http_server.hpp"
#include "serve/serve_routes.hpp"
#include "serve/serve_start.hpp"
#include "serve_client.hpp"

namespace {

using namespace service::tools;
using Clock = std::chrono::steady_clock;

constexpr std::string_view SECRET = "bench secret";
constexpr std::string_view PROJECT = "PVT_bench";

// "--name value" from the command line, or `fallback`.
std::string flag(int argc, char** argv, std::string_view name,
                 std::string fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

int run_server(int argc, char** argv) {
  const std::string journal = flag(argc, argv, "--journal", "");
  const std::string port_file = flag(argc, argv, "--port-file", "");
  if (journal.empty() || port_file.empty()) {
    std::fputs("serve_bench server --journal FILE --port-file FILE\n", stderr);
    return 2;
  }
  prepare_serving_process();
  StopSignals stopping;

  ServeMetrics metrics;
  JournalWriter journals(journal, std::chrono::seconds(5), &metrics);
  std::atomic<long> notified{0};
  // Set member by member: GCC 12 takes a designated initializer of this
  // record for one that leaves a std::function uninitialized.
  ServeRoutes routes;
  routes.webhook = {.secret = SECRET,
                    .project_node_id = PROJECT,
                    .record = [&](const auto& d) { return journals.record(d); },
                    .notify = [&] { ++notified; }};
  routes.metrics = &metrics;
  routes.log = {.quiet = true};
  HttpServer server;
  if (auto started = server.start(
          webhook_server_options({.listen = "127.0.0.1:0"}, routes),
          webhook_address(routes));
      !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 2;
  }
  std::ofstream(port_file) << server.port() << "\n";
  static_cast<void>(stopping.wait());
  server.stop();
  // CPU per delivery is the figure the disk's syncs do not blur.
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const double cpu =
      static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
      static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  const auto accepted = metrics.deliveries_accepted.load();
  std::fprintf(stderr,
               "server: accepted %llu, duplicate %llu, failed %llu; CPU %.2f "
               "s (%.2f s in the kernel), %.0f us a delivery; peak RSS %ld "
               "KiB\n",
               static_cast<unsigned long long>(accepted),
               static_cast<unsigned long long>(metrics.deliveries_duplicate),
               static_cast<unsigned long long>(metrics.failed.load()), cpu,
               static_cast<double>(used.ru_stime.tv_sec) +
                   static_cast<double>(used.ru_stime.tv_usec) / 1e6,
               accepted == 0 ? 0.0 : cpu * 1e6 / static_cast<double>(accepted),
               used.ru_maxrss);
  return 0;
}

int run_client(int argc, char** argv) {
  const auto port =
      static_cast<std::uint16_t>(std::stoi(flag(argc, argv, "--port", "0")));
  const int connections = std::stoi(flag(argc, argv, "--connections", "8"));
  const int deliveries = std::stoi(flag(argc, argv, "--deliveries", "20000"));
  const std::string run = flag(argc, argv, "--run", "0");
  std::vector<std::vector<double>> latencies(
      static_cast<std::size_t>(connections));
  std::atomic<int> failures{0};
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto connection = testing::HttpConnection::open(port);
      if (!connection) {
        ++failures;
        return;
      }
      auto& mine = latencies[static_cast<std::size_t>(c)];
      for (int i = c; i < deliveries; i += connections) {
        // 300 items, as a burst of edits over a board would name them.
        const std::string item = "PVTI_" + std::to_string(i % 300);
        const std::string request = testing::delivery_request(
            "/webhook", SECRET, run + "-" + std::to_string(i),
            "projects_v2_item",
            testing::item_event_body(PROJECT, item, "edited"));
        const auto sent = Clock::now();
        const auto answer = connection->exchange(request);
        mine.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent)
                .count());
        if (!answer || answer->status != 202) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& some : latencies)
    all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return 1;
  const auto at = [&](double q) {
    return all[std::min(
        all.size() - 1,
        static_cast<std::size_t>(q * static_cast<double>(all.size())))];
  };
  std::printf(
      "%zu deliveries over %d connections in %.2f s: %.0f/s; latency ms: "
      "median %.2f, p99 %.2f, most %.2f; %d not 202\n",
      all.size(), connections, seconds,
      static_cast<double>(all.size()) / seconds, at(0.5), at(0.99), all.back(),
      failures.load());
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "server") return run_server(argc, argv);
  if (mode == "client") return run_client(argc, argv);
  std::fputs("serve_bench server|client ... (see serve_bench.cpp)\n", stderr);
  return 2;
}
