// The run's command line: ROWS and the options of a run, which are the
// tool's own (a run is what it does without a command word).
#pragma once

#include <functional>

#include "cli/command_line.hpp"
#include "commands/run/run_options.hpp"

namespace service::tools {

// What a run does with its checked options (see run.hpp).
using RunMode = std::function<int(const RunOptions&)>;

// Adds ROWS, a run's options and --version to `app`, the tool's App. Once
// it has parsed, the returned command's settle resolves and checks them
// (formats from the file names, the numbers, --github's forms) without
// opening anything, and hands the RunOptions to `mode`.
[[nodiscard]] Command add_run_options(CLI::App& app, RunMode mode);

}  // namespace service::tools
