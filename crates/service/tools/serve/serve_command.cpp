#include "serve/serve_command.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/exit_status.hpp"
#include "files/input_text.hpp"
#include "github/github_input.hpp"
#include "serve/http_server.hpp"
#include "serve/on_change.hpp"
#include "serve/serve_log.hpp"
#include "serve/serve_metrics.hpp"
#include "serve/serve_routes.hpp"
#include "serve/serve_start.hpp"
#include "store/store_access.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_sync/catch_up.hpp"
#include "sync/recipient_sync/sync_worker.hpp"

namespace service::tools {
namespace {

constexpr std::size_t MAX_SECRET_FILE = 4096;

// Never reaches an --on-change command: the token, and systemd's folder of
// credentials, where the unit keeps the token's and the secret's files.
const std::vector<std::string> WITHHELD_VARIABLES = {"GH_TOKEN", "GITHUB_TOKEN",
                                                     "CREDENTIALS_DIRECTORY"};

// The worker's options: what the command line says of the sync, the log's
// lines and --on-change's documents handed to the tool's own sinks.
sync::recipient_sync::SyncOptions sync_options(const ServeOptions& options,
                                               const ServeLog& log,
                                               OnChange* on_change) {
  sync::recipient_sync::SyncOptions out{
      .github = options.github,
      .github_endpoint = options.github_endpoint,
      .store = options.store,
      .journal = options.journal,
      .schema = options.schema,
      .gather_delay = options.gather_delay,
      .reconcile = options.reconcile,
      .request_timeout = options.request_timeout,
      .wait_lock = lock_wait(options.wait_lock),
      .lease_term = options.lease_term,
      .log = [log](sync::recipient_sync::LogLevel level,
                   std::string_view line) {
        log.write(level == sync::recipient_sync::LogLevel::Error
                      ? LogPriority::Error
                      : LogPriority::Info,
                  line);
      }};
  if (on_change != nullptr) {
    out.on_change = [on_change](std::int64_t run, std::string document) {
      on_change->submit(run, std::move(document));
    };
  }
  return out;
}

// Keeps the last run --on-change's command took in the store, over a
// connection of the runner's thread of its own.
class HandedRuns {
 public:
  HandedRuns(std::string store, std::string schema,
             std::chrono::milliseconds wait, ServeLog log)
      : store_(std::move(store)),
        schema_(std::move(schema)),
        wait_(wait),
        log_(log) {}
  void operator()(std::int64_t run) {
    if (!db_) {
      auto opened =
          sync::recipient_store::Store::open(store_, {.schema = schema_});
      if (!opened) return told(opened.error().message);
      db_.emplace(std::move(*opened));
    }
    if (auto kept = db_->set_meta(sync::recipient_sync::HANDED_RUN_META,
                                  std::to_string(run), wait_);
        !kept) {
      told(kept.error().message);
    }
  }

 private:
  void told(const std::string& message) const {
    log_.write(LogPriority::Error, "on-change: " + message);
  }
  std::string store_;
  std::string schema_;
  std::chrono::milliseconds wait_;
  ServeLog log_;
  std::optional<sync::recipient_store::Store> db_;
};

// Hands --on-change one document of the changes after the last run it took,
// before any run of this start; or, the first time, notes where it starts.
void hand_over_catch_up(const ServeOptions& options, OnChange& on_change,
                        const ServeLog& log) {
  namespace store = sync::recipient_store;
  auto opened = store::Store::open(options.store,
                                   {.create = true, .schema = options.schema});
  if (!opened) return;  // the worker's start tells why
  const auto failed = [&](const std::string& message) {
    log.write(LogPriority::Error, "on-change: catching up: " + message);
  };
  auto handed = opened->meta(sync::recipient_sync::HANDED_RUN_META);
  if (!handed) return failed(handed.error().message);
  if (!*handed) {
    auto state = opened->read_state();
    if (!state) return failed(state.error().message);
    auto kept = opened->set_meta(sync::recipient_sync::HANDED_RUN_META,
                                 std::to_string(state->last_run),
                                 lock_wait(options.wait_lock));
    if (!kept) failed(kept.error().message);
    return;
  }
  std::int64_t after = 0;
  const auto [end, error] = std::from_chars(
      (*handed)->data(), (*handed)->data() + (*handed)->size(), after);
  if (error != std::errc{} || end != (*handed)->data() + (*handed)->size()) {
    return failed("the last run handed over reads \"" + **handed + "\"");
  }
  auto caught = sync::recipient_sync::catch_up_document(*opened, after);
  if (!caught) return failed(caught.error().message);
  if (!*caught) return;
  log.write(LogPriority::Info, "on-change: the changes of runs " +
                                   std::to_string(after + 1) + " to " +
                                   std::to_string((*caught)->last_run) +
                                   " handed over as one catch-up document");
  on_change.submit((*caught)->last_run, std::move((*caught)->document));
}

}  // namespace

std::expected<std::string, std::string> read_webhook_secret(
    const std::string& path) {
  // As the token file: a secret others may read is no secret.
  auto bytes =
      read_secret_file(path, {.what = "the webhook secret",
                              .kind = "the webhook secret's file",
                              .alone = "it holds the webhook's secret alone",
                              .limit = MAX_SECRET_FILE});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string name = display_name(path);
  std::string secret = std::move(*bytes);
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) {
    return std::unexpected(name +
                           " is empty; GitHub signs deliveries only with a "
                           "secret, and an unsigned delivery is refused");
  }
  return secret;
}

int serve(const ServeOptions& given) {
  const ServeLog log = ServeLog::standard_error(given.quiet);
  // What stops it before it serves reads as the tool's other errors do.
  const auto fail = [&](const std::string& message) {
    log.write(LogPriority::Error, message.starts_with("recipient-ingest: ")
                                      ? message
                                      : "recipient-ingest: " + message);
    return EXIT_INPUT_ERROR;
  };
  // The token and the secret must not end up in a core file.
  static_cast<void>(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
  ServeOptions options = given;
  options.journal = sync::recipient_sync::journal_path(
      {.store = options.store, .journal = options.journal});

  auto secret = read_webhook_secret(options.webhook_secret_file);
  if (!secret) return fail(secret.error());
  auto token = find_token(options.token_file);
  if (!token) return fail(token.error());
  if (auto problem = token_problem(token->token, token->source)) {
    return fail(*problem);
  }
  // Read; not handed down to --on-change's command. Before any thread.
  ::unsetenv("GH_TOKEN");
  ::unsetenv("GITHUB_TOKEN");

  prepare_serving_process();
  // Before any thread starts, so that every thread inherits the mask.
  StopSignals stopping;

  ServeMetrics metrics;
  // Outlives the worker, which hands it each run's document.
  std::optional<OnChange> on_change;
  if (options.on_change) {
    on_change.emplace(*options.on_change, WITHHELD_VARIABLES, log);
    on_change->on_handed(
        [handed = std::make_shared<HandedRuns>(
             options.store, options.schema, lock_wait(options.wait_lock), log)](
            std::int64_t run) { (*handed)(run); });
    hand_over_catch_up(options, *on_change, log);
  }
  // GitHub refusing the token or knowing no such project ends the server
  // as a bad option does, once it answers; its being away does not.
  std::mutex refusal_mutex;
  std::optional<std::string> refusal;
  sync::recipient_sync::SyncOptions worker_options =
      sync_options(options, log, on_change ? &*on_change : nullptr);
  worker_options.on_refused = [&](std::string_view message) {
    {
      const std::lock_guard lock(refusal_mutex);
      refusal = std::string(message);
    }
    // Wakes `stopping.wait()` below, which every thread's mask leaves it to.
    static_cast<void>(::kill(::getpid(), SIGTERM));
  };
  sync::recipient_sync::SyncWorker worker(std::move(worker_options),
                                          std::move(token->token), metrics);
  if (auto started = worker.start(); !started) return fail(started.error());

  JournalWriter journals(options.journal, std::chrono::seconds(5), &metrics,
                         options.schema);
  ServeRoutes routes{
      .webhook_path = options.webhook_path,
      .webhook = {.secret = *secret,
                  .project = [&worker] { return worker.project_node_id(); },
                  .record =
                      [&journals](const auto& delivery) {
                        return journals.record(delivery);
                      },
                  .notify = [&worker] { worker.notify(); }},
      .store_path = options.store,
      .store_schema = options.schema,
      .admin_hosts = options.admin_hosts,
      .metrics = &metrics,
      .status = [&worker] { return worker.status(); },
      .log = log};
  HttpServer webhook;
  if (auto started = webhook.start(webhook_server_options(options, routes),
                                   webhook_address(routes));
      !started) {
    return fail("--listen: " + started.error());
  }
  HttpServer admin;
  if (auto started =
          admin.start(admin_server_options(options), admin_address(routes));
      !started) {
    return fail("--admin-listen: " + started.error());
  }
  log.write(LogPriority::Info,
            "listening: webhook on " + options.listen + options.webhook_path +
                " (port " + std::to_string(webhook.port()) + "), admin on " +
                options.admin_listen + " (port " +
                std::to_string(admin.port()) + ")");

  const int signal = stopping.wait();
  std::optional<std::string> refused;
  {
    const std::lock_guard lock(refusal_mutex);
    refused = refusal;
  }
  if (!refused) {
    log.write(LogPriority::Info, std::string("stopping on ") +
                                     (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  }
  webhook.stop_accepting();
  admin.stop_accepting();
  // The webhook's requests in hand are answered first, so that no delivery
  // notifies a worker that has stopped.
  webhook.stop();
  worker.stop();
  if (on_change) on_change->stop();
  admin.stop();
  if (refused) return fail(*refused);
  log.write(LogPriority::Info, "stopped");
  return EXIT_OK;
}

}  // namespace service::tools
