// `recipient-ingest serve` with a large store: the time from a delivery's
// 202 to its change committed to the store, and the memory the server
// holds. The built tool runs as a child process on loopback; the fake
// GitHub of the tests answers at once from a board of N items.
//
//   serve_latency_bench TOOL [--recipients N] [--deliveries M]
//                            [--gather-delay SECONDS] [--page-delay MS]
//
// Each delivery edits one item on the board, is posted, and is timed from
// its 202 to the edit in the store (the item's versions polled every
// 0.2 ms).
// Deliveries are sent one at a time, each once the worker is idle again, so
// that each is a batch of its own and waits its whole gathering delay.
// With --page-delay, once the board is in the store the fake GitHub answers
// each page of a whole read that much later, and the server reconciles
// every second: the deliveries then arrive while a whole read that takes
// minutes is in progress, as a large board's does against GitHub.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve_client.hpp"
#include "support/fake_github.hpp"
#include "sync/recipient_store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace store = service::sync::recipient_store;
namespace test = service::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view TOKEN = "gho_benchSERVEtoken";
constexpr std::string_view SECRET = "bench secret";

std::string numbered(std::string_view prefix, long n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

test::FakeItem item(long n, long version) {
  const std::string login = numbered("user", n);
  char updated[32];
  std::snprintf(updated, sizeof updated, "2026-01-01T%02ld:%02ld:%02ldZ",
                (version / 3600) % 24, (version / 60) % 60, version % 60);
  return {.id = numbered("PVTI_", n),
          .values = {test::text_value("Title", numbered("Person ", n)),
                     test::text_value("github_profile_url",
                                      "https://github.com/" + login),
                     test::text_value("discord_username",
                                      login + numbered("#", version)),
                     test::text_value("discord_user_id", numbered("", n)),
                     test::select_value("Purpose", "Reading", "BLUE")},
          .updated_at = updated};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// VmRSS and VmHWM of `pid`, in MB.
std::pair<double, double> memory_of(pid_t pid) {
  const std::string status =
      read_file("/proc/" + std::to_string(pid) + "/status");
  const auto field = [&](std::string_view name) {
    const std::size_t at = status.find(name);
    return at == std::string::npos
               ? 0.0
               : std::strtod(status.c_str() + at + name.size(), nullptr) / 1024;
  };
  return {field("VmRSS:"), field("VmHWM:")};
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(
      p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: serve_latency_bench TOOL [--recipients N] "
                 "[--deliveries M] [--gather-delay SECONDS] "
                 "[--page-delay MS]\n");
    return 2;
  }
  std::string tool = argv[1];
  long recipients = 50'000;
  long deliveries = 50;
  std::string gather = "0.25";
  long page_delay_ms = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--recipients") recipients = std::atol(argv[i + 1]);
    if (name == "--deliveries") deliveries = std::atol(argv[i + 1]);
    if (name == "--gather-delay") gather = argv[i + 1];
    if (name == "--page-delay") page_delay_ms = std::atol(argv[i + 1]);
  }
  ::setenv("no_proxy", "*", 1);

  std::string pattern =
      (fs::temp_directory_path() / "serve_latency_bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  const std::string store_path = (folder / "recipients.db").string();
  const fs::path secret = folder / "secret";
  std::ofstream(secret) << SECRET;
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path log = folder / "serve.log";

  std::vector<test::FakeItem> items;
  items.reserve(static_cast<std::size_t>(recipients));
  for (long n = 0; n < recipients; ++n) items.push_back(item(n, 0));
  test::FakeBoard board(std::move(items), 100, {}, std::string(TOKEN));
  // Pages of whole reads slowed once the board is in the store.
  std::atomic<bool> slow_pages{false};
  test::FakeGitHub github(
      [&slow_pages, page_delay_ms, served = board.handler()](
          const test::FakeRequest& request, std::size_t index) {
        if (slow_pages && request.kind == test::FakeQuery::Items) {
          std::this_thread::sleep_for(milliseconds(page_delay_ms));
        }
        return served(request, index);
      });

  std::vector<std::string> args = {tool,
                                   "serve",
                                   "--github",
                                   "octo-org/1",
                                   "--github-endpoint",
                                   github.endpoint(),
                                   "--store",
                                   store_path,
                                   "--webhook-secret-file",
                                   secret.string(),
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--admin-listen",
                                   "127.0.0.1:0",
                                   "--gather-delay",
                                   gather};
  if (page_delay_ms > 0) {
    args.insert(args.end(), {"--reconcile", "1"});
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  environment.push_back("GH_TOKEN=" + std::string(TOKEN));
  const auto started = Clock::now();
  const pid_t pid = service::tools::testing::spawn_logged(
      std::move(args), std::move(environment), log.string(), false);
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", tool.c_str());
    return 1;
  }

  // Listening, with the whole board read once into the store.
  std::uint16_t port = 0;
  std::optional<store::Store> db;
  std::int64_t last_run = 0;
  while (Clock::now() - started < std::chrono::minutes(10)) {
    if (port == 0) {
      const std::string text = read_file(log);
      if (const std::size_t at = text.find("(port "); at != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 6)));
      }
    }
    if (!db) {
      if (auto opened = store::Store::open(store_path, {.read_only = true})) {
        db.emplace(std::move(*opened));
      }
    }
    if (db) {
      auto runs = db->runs();
      if (runs && !runs->empty()) {
        last_run = runs->back().id;
        if (port != 0) break;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "serve ended:\n%s", read_file(log).c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  const double whole_read_s =
      std::chrono::duration<double>(Clock::now() - started).count();
  const auto [rss_loaded, hwm_loaded] = memory_of(pid);
  const std::int64_t first_delivered_run = last_run + 1;
  if (page_delay_ms > 0) {
    // The next whole read has begun: its first page was asked.
    slow_pages = true;
    const std::size_t whole = board.whole_reads();
    while (board.whole_reads() == whole) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  const auto pause =
      milliseconds(200) +
      std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(
          2 * std::strtod(gather.c_str(), nullptr)));
  std::vector<double> latencies;
  for (long i = 0; i < deliveries; ++i) {
    const long n = (i * 7919) % recipients;
    board.put(item(n, i + 1));
    const std::string body = service::tools::testing::item_event_body(
        "PVT_fake", numbered("PVTI_", n), "edited");
    auto answer = service::tools::testing::post_delivery(
        port, SECRET, numbered("bench-", i), "projects_v2_item", body);
    const auto accepted = Clock::now();
    if (!answer || answer->status != 202) {
      std::fprintf(stderr, "delivery %ld not accepted\n", i);
      break;
    }
    // Until the item's current version has the edit, whichever run brought
    // it (a whole read committed meanwhile may).
    const std::string login = numbered("user", n);
    const std::string discord = login + numbered("#", i + 1);
    for (;;) {
      auto versions = db->versions(login);
      if (versions && !versions->empty() && versions->back().record &&
          versions->back().record->discord_username == discord) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    latencies.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - accepted)
            .count());
    // Until the worker is idle again, so that the next delivery waits its
    // whole gathering.
    std::this_thread::sleep_for(pause);
  }
  const auto [rss_after, hwm_after] = memory_of(pid);
  // What each batch cost, and whether a whole read came between.
  long long batches = 0;
  long long batch_points = 0;
  long long batch_requests = 0;
  long long whole_runs = 0;
  if (auto runs = db->runs(first_delivered_run - 1)) {
    for (const store::RunRecord& run : *runs) {
      if (run.scope == store::RunScope::Whole) {
        ++whole_runs;
        continue;
      }
      ++batches;
      batch_points += run.github_points.value_or(0);
      batch_requests += run.github_requests.value_or(0);
    }
  }
  const auto stop_asked = Clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double stop_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - stop_asked)
          .count();
  fs::remove_all(folder);
  if (latencies.empty()) return 1;

  const double delay_ms = std::strtod(gather.c_str(), nullptr) * 1000;
  std::printf("recipients %ld, deliveries %zu, gathering delay %.0f ms\n",
              recipients, latencies.size(), delay_ms);
  std::printf("start to the whole board in the store: %.1f s\n", whole_read_s);
  std::printf(
      "202 to change in the store, ms: median %.1f, p90 %.1f, p99 %.1f, max "
      "%.1f (less the gathering delay: median %.1f, p99 %.1f)\n",
      percentile(latencies, 0.5), percentile(latencies, 0.9),
      percentile(latencies, 0.99), percentile(latencies, 1.0),
      percentile(latencies, 0.5) - delay_ms,
      percentile(latencies, 0.99) - delay_ms);
  // The first delivery may find the worker still busy with the whole read
  // at its start (the state read back after it), which no later one waits
  // for.
  if (latencies.size() > 1) {
    const std::vector<double> later(latencies.begin() + 1, latencies.end());
    std::printf(
        "without the first delivery, less the gathering delay, ms: median "
        "%.1f, p90 %.1f, max %.1f\n",
        percentile(later, 0.5) - delay_ms, percentile(later, 0.9) - delay_ms,
        percentile(later, 1.0) - delay_ms);
  }
  std::printf(
      "server memory, MB: RSS %.1f after the whole read, %.1f after the "
      "deliveries; peak %.1f\n",
      rss_loaded, rss_after, std::max(hwm_loaded, hwm_after));
  if (batches > 0) {
    std::printf(
        "batches %lld: GitHub points a batch %.2f, requests a batch %.2f\n",
        batches,
        static_cast<double>(batch_points) / static_cast<double>(batches),
        static_cast<double>(batch_requests) / static_cast<double>(batches));
  }
  std::printf("whole reads committed during the deliveries: %lld\n",
              whole_runs);
  std::printf("SIGTERM to exit: %.0f ms\n", stop_ms);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
