#include "main/command_line.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/exit_status.hpp"

namespace service::tools {
namespace {

const std::string FOOTER = R"(Examples:
  recipient-ingest --previous snapshot.json --write-snapshot snapshot.json export.tsv
      Compare an export with the last run, and keep this run for the next.
  recipient-ingest --previous old.tsv new.tsv
      Compare two exports.
  GH_TOKEN=... recipient-ingest --github octo-org/5 --previous snapshot.json --write-snapshot snapshot.json
      Read the rows from a GitHub project (the token needs read:project).
  recipient-ingest --store recipients.db --init-store export.tsv
      The same with the recipients' store, which keeps every change; then
      `recipient-ingest history --store recipients.db` (see history --help)
      shows them, and `recipient-ingest store import SNAPSHOT --store FILE`
      or `store export --store FILE` moves between a snapshot and a store;
      `store backup --store FILE TARGET` copies a store while it is used.
  recipient-ingest serve ...
      Keeps a store current from an organization project's webhooks, with
      /changes, /metrics and /healthz beside it (see serve --help).
  recipient-ingest --report markdown --max-removed 10% --previous snapshot.json export.csv
      A table for a pull request or CI summary; refuses to remove more than a
      tenth of the recipients.

Exit status:
  0  done
  1  done, and with --fail-on-changes some recipient is new, changed or removed
  2  a usage error; input that cannot be read or parsed (a TSV or CSV header
     naming neither Title nor github_profile_url included); more removals
     than --max-removed allows; a GitHub project that cannot be read; another
     run writing the same snapshot or store; a store that is missing (without
     --init-store), damaged, no store, read-only or full; or output that
     cannot be written. Then neither the output nor the snapshot is written,
     and the store is as it was.)";

// The run's usage line, and one for each command below it: the run's help
// lists the commands nowhere else.
class ToolFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (app->get_parent() != nullptr) return usage;
    for (const CLI::App* command : app->get_subcommands({})) {
      std::string words = command->get_name();
      const auto commands = command->get_subcommands({});
      for (std::size_t i = 0; i < commands.size(); ++i) {
        words += (i == 0 ? " " : "|") + commands[i]->get_name();
      }
      if (!commands.empty()) {
        usage += "   or: recipient-ingest " + words + " [OPTIONS]\n";
        continue;
      }
      const std::string line =
          CLI::Formatter::make_usage(command, "recipient-ingest " + words);
      usage += "   or:" + line.substr(line.find(':') + 1);
    }
    return usage;
  }
};

// A command is the first word only: after anything else, "history" is ROWS
// (so is ./history anywhere), as it was before the tool had commands. This and
// `empty_value` are the one place that looks at `argv` before CLI11 does.
void enable_first_word_command(CLI::App& app, int argc,
                               const char* const* argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  for (CLI::App* command : app.get_subcommands({})) {
    command->disabled(command->get_name() != first);
  }
}

// "--name=" with nothing after the "=", in any command: CLI11 would take
// the next word for its value, so that `--output= rows.tsv` writes over the
// rows. Words after "--" are no options.
std::optional<CommandLineExit> empty_value(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == "--") break;
    if (word.starts_with("--") && word.size() > 3 &&
        word.find('=') == word.size() - 1) {
      const std::string_view name = word.substr(0, word.size() - 1);
      return usage_error(std::string(name) + " has no value after the =");
    }
  }
  return std::nullopt;
}

// A first word a few edits from a command's name, on a command line that
// is refused: that command, which the run took for ROWS. A word with an
// extension or a folder names a file.
std::optional<CommandLineExit> mistyped_command(
    std::span<const Command> commands, int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  if (first.starts_with('-') || first.find_first_of("./") != first.npos) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const Command& command : commands) {
    // The command itself refused what follows it.
    if (command.app->get_name() == first) return std::nullopt;
    names.push_back(command.app->get_name());
  }
  const auto closest = closest_name(first, names);
  if (!closest) return std::nullopt;
  return usage_error("unknown command " + std::string(first) +
                     "; did you mean " + *closest + "?");
}

}  // namespace

std::expected<Mode, CommandLineExit> parse_command_line(int argc,
                                                        const char* const* argv,
                                                        Modes modes) {
  if (auto problem = empty_value(argc, argv)) return std::unexpected(*problem);
  CLI::App app{
      "Maps the rows of an exported table to recipients and compares them "
      "with the previously known recipients. Writes a report: the JSON "
      "document, text or Markdown.",
      "recipient-ingest"};
  const Command run = add_run_options(app, std::move(modes.run));
  const Command commands[] = {
      add_history_command(app, std::move(modes.history)),
      add_store_command(app, std::move(modes.store)),
      add_serve_command(app, std::move(modes.serve)),
  };
  // The run's help names the commands in its examples, not in a list of
  // its own. Both are set once the commands are added, which would
  // otherwise take them as theirs.
  for (const Command& command : commands) command.app->group("");
  app.footer(FOOTER);
  // Set once the commands are added, which keep CLI11's own.
  app.formatter(std::make_shared<ToolFormatter>());
  app.require_subcommand(0, 1);
  enable_first_word_command(app, argc, argv);
  if (auto exit = parse_app(app, argc, argv)) {
    if (exit->status == EXIT_INPUT_ERROR) {
      if (auto typo = mistyped_command(commands, argc, argv)) exit = typo;
    }
    return std::unexpected(*exit);
  }
  for (const Command& command : commands) {
    if (command.app->parsed()) return command.settle();
  }
  auto settled = run.settle();
  if (!settled && settled.error().status == EXIT_INPUT_ERROR) {
    if (auto typo = mistyped_command(commands, argc, argv)) {
      return std::unexpected(*typo);
    }
  }
  return settled;
}

}  // namespace service::tools
