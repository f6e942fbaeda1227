// `recipient-ingest serve`: the webhook receiver. Reads the secret and the
// token, starts the worker and both HTTP servers, and runs until SIGTERM or
// SIGINT; then stops accepting, lets the worker finish the batch in hand,
// closes everything and returns 0.
#pragma once

#include <expected>
#include <string>

#include "serve/serve_options.hpp"

namespace service::tools {

// The exit status: 0 after a signal, 2 when it could not start (the reason
// on standard error).
[[nodiscard]] int serve(const ServeOptions& options);

// The webhook's secret: the file's bytes without one trailing line end.
// Refuses an empty secret, a file over 4096 bytes, and one its group or
// others may read. The message names the file, never the secret.
[[nodiscard]] std::expected<std::string, std::string> read_webhook_secret(
    const std::string& path);

}  // namespace service::tools
