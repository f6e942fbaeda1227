// `recipient-ingest history --store FILE [KEY] [--since TIME] [--field
// FIELD] [--since-run RUN] [--limit N]`: the command's options as a CLI11
// subcommand.
#pragma once

#include <functional>

#include "cli/command_line.hpp"
#include "commands/history/history_options.hpp"

namespace service::tools {

using HistoryMode = std::function<int(const HistoryOptions&)>;

// Adds `history` to `app`; its settle checks --since, --since-run and
// --limit and hands the options to `mode` (show_history in the tool).
[[nodiscard]] Command add_history_command(CLI::App& app, HistoryMode mode);

}  // namespace service::tools
