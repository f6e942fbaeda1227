#include "serve/serve_start.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace service::tools {
namespace {

// The admin address answers GETs only: a small bound is plenty.
constexpr std::size_t MAX_ADMIN_BODY = 64 * 1024;

// A connection that sends or reads nothing for a request's time is closed.
std::chrono::seconds idle_timeout(const ServeOptions& options) {
  const auto idle =
      std::chrono::duration_cast<std::chrono::seconds>(options.request_timeout);
  return std::max(idle, std::chrono::seconds(1));
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

int StopSignals::wait() {
  int signal = 0;
  while (sigwait(&signals_, &signal) != 0) {
  }
  return signal;
}

void prepare_serving_process() {
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
                      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &files));
  }
  // A log reader that went away (stderr a pipe) must not end the server:
  // the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
}

HttpServerOptions webhook_server_options(const ServeOptions& options,
                                         const ServeRoutes& routes) {
  return {.listen = options.listen,
          .max_body = MAX_WEBHOOK_BODY,
          .max_connections = options.max_connections,
          .idle_timeout = idle_timeout(options),
          // A thread waits while its delivery is made durable; the more
          // wait at once, the more one sync to disk records.
          .threads = 16,
          .body_path = options.webhook_path,
          .on_refused = webhook_refusals(routes)};
}

HttpServerOptions admin_server_options(const ServeOptions& options) {
  return {.listen = options.admin_listen,
          .max_body = MAX_ADMIN_BODY,
          .max_connections = 64,
          .idle_timeout = idle_timeout(options),
          .threads = 1};
}

}  // namespace service::tools
