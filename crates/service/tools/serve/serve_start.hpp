// How `serve` starts its servers, in one place for the tool and the
// benchmark that measures its webhook's address: the process set up for
// many connections and a closed log pipe, SIGTERM and SIGINT awaited rather
// than handled, and each address's server options.
//
// Threads: `StopSignals` is made on the main thread before any other starts
// (each inherits the mask it sets); `wait` is called there.
#pragma once

#include <csignal>

#include "serve/http_server.hpp"
#include "serve/serve_options.hpp"
#include "serve/serve_routes.hpp"

namespace service::tools {

// Blocks SIGTERM and SIGINT for this thread and those it starts after, so
// that the signal waits for `wait`.
class StopSignals {
 public:
  StopSignals();
  // Until SIGTERM or SIGINT; which one came.
  [[nodiscard]] int wait();

 private:
  sigset_t signals_{};
};

// As many descriptors as the hard limit allows (each connection is one, and
// a full server admits new ones while it closes idle ones), and a write to a
// closed pipe failing rather than ending the process.
void prepare_serving_process();

// The webhook's server options: its address, the bodies it reads (POSTs to
// the webhook path, up to GitHub's bound), its connections and threads, and
// its refusals counted through `routes`, which it borrows.
[[nodiscard]] HttpServerOptions webhook_server_options(
    const ServeOptions& options, const ServeRoutes& routes);

// The admin address's server options: GETs only, one thread.
[[nodiscard]] HttpServerOptions admin_server_options(
    const ServeOptions& options);

}  // namespace service::tools
