// What every command's command line shares: how a parsed command hands its
// options to its mode, the usage error, and parsing with CLI11 as the tool
// words its help and errors.
//
// Parsing only checks: a command's options become a plain record, and what
// reads files or the network happens in the mode it is handed to.
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace service::tools {

// Why the command line gives no mode to run: help that was asked for
// (status 0, text for standard output) or a usage error (status 2).
struct CommandLineExit {
  int status{0};
  std::string message{};
};

// A mode with its checked options bound: runs it, returning the exit status.
using Mode = std::function<int()>;

// A command added to the tool's App: `app` is its subcommand (null for the
// run, which is the App's own options), and `settle`, called once CLI11 has
// parsed, checks what it was given and returns the mode its options are
// handed to, or the usage error.
struct Command {
  CLI::App* app{nullptr};
  std::function<std::expected<Mode, CommandLineExit>()> settle{};
};

// The command whose settle runs `check` (which resolves and checks what
// CLI11 was given into an options record) and binds its options to `mode`.
template <typename Options, typename Check>
[[nodiscard]] Command checked_command(CLI::App* app, Check check,
                                      std::function<int(const Options&)> mode) {
  return {app,
          [check = std::move(check),
           mode = std::move(mode)]() -> std::expected<Mode, CommandLineExit> {
            auto options = check();
            if (!options) return std::unexpected(options.error());
            return
                [mode, options = std::move(*options)] { return mode(options); };
          }};
}

// The usage error for `what`: "recipient-ingest: " and `what`, its control
// characters escaped (it repeats what was typed), then the hint of --help.
[[nodiscard]] CommandLineExit usage_error(std::string_view what);

// The one of `names` closest to `word`, when it is a typo of it (at most
// three edits away); the first of those as close, or nothing.
[[nodiscard]] std::optional<std::string> closest_name(
    std::string_view word, std::span<const std::string> names);

// Parses with `app`: help (of the subcommand it was asked of) and --version
// as status 0, CLI11's errors as usage errors, an unknown option named alone
// with the closest one there is, and a second ROWS with --previous.
[[nodiscard]] std::optional<CommandLineExit> parse_app(CLI::App& app, int argc,
                                                       const char* const* argv);

}  // namespace service::tools
