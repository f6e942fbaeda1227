// `recipient-ingest serve --github OWNER/NUMBER --store FILE
// --webhook-secret-file FILE`: the server's options as a CLI11 subcommand.
#pragma once

#include <functional>

#include "cli/command_line.hpp"
#include "serve/serve_options.hpp"

namespace service::tools {

using ServeMode = std::function<int(const ServeOptions&)>;

// Adds `serve` to `app`; its settle checks the addresses, the path and the
// numbers without opening anything, and hands the options to `mode` (serve
// in the tool).
[[nodiscard]] Command add_serve_command(CLI::App& app, ServeMode mode);

}  // namespace service::tools
