// The command line of recipient-ingest: a run's options at the top, and the
// commands `history`, `store` and `serve`, each a word before any option.
// Parsing reads nothing: each command's options, checked, are bound to the
// mode given for it.
#pragma once

#include <expected>

#include "cli/command_line.hpp"
#include "commands/history/history_command.hpp"
#include "commands/run/run_command.hpp"
#include "commands/serve/serve_command_line.hpp"
#include "commands/store/store_command.hpp"

namespace service::tools {

// The function each mode's options are handed to.
struct Modes {
  RunMode run;
  HistoryMode history;
  StoreModes store;
  ServeMode serve;
};

// The mode `argv` asks for, its options bound; or help, --version, or a
// usage error (among them an option given as `--name=`, with no value).
[[nodiscard]] std::expected<Mode, CommandLineExit> parse_command_line(
    int argc, const char* const* argv, Modes modes);

}  // namespace service::tools
