#include "cli/command_line.hpp"

#include <vector>

#include "cli/exit_status.hpp"
#include "readers/key_columns.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

// The command CLI11 left arguments over in: the App itself or the last
// subcommand it parsed, however deep.
const CLI::App& leftover_owner(const CLI::App& app) {
  for (const CLI::App* command : app.get_subcommands()) {
    const CLI::App& owner = leftover_owner(*command);
    if (!owner.remaining().empty()) return owner;
  }
  return app;
}

// "old.tsv new.tsv": two exports to compare, the run reads one.
std::optional<std::string> second_rows(const CLI::App& app,
                                       std::string_view extra) {
  const CLI::Option* rows = app.get_option_no_throw("ROWS");
  const CLI::Option* previous = app.get_option_no_throw("--previous");
  if (app.get_parent() != nullptr || rows == nullptr || previous == nullptr ||
      rows->count() == 0 || previous->count() > 0 ||
      app.remaining().size() != 1) {
    return std::nullopt;
  }
  const std::string first = rows->as<std::string>();
  return "ROWS is one file, and " + std::string(extra) +
         " is a second; to compare two exports, give the earlier as "
         "--previous: recipient-ingest --previous " +
         first + " " + std::string(extra);
}

// CLI11 names every argument left over once one is unknown, the rows
// included: name the unknown option alone, with the closest one there is.
std::string unexpected_arguments(const CLI::App& root,
                                 const CLI::ExtrasError& error) {
  const CLI::App& app = leftover_owner(root);
  for (const std::string& argument : app.remaining()) {
    if (!argument.starts_with('-') || argument == "-") {
      if (auto hint = second_rows(app, argument)) return *hint;
      continue;
    }
    const std::string name = argument.substr(0, argument.find('='));
    std::vector<std::string> known;
    for (const CLI::Option* option : app.get_options()) {
      for (const std::string& long_name : option->get_lnames()) {
        known.push_back("--" + long_name);
      }
    }
    const auto closest = closest_name(name, known);
    return "unknown option " + name +
           (closest ? "; did you mean " + *closest + "?" : "");
  }
  return error.what();
}

// "store exprot": CLI11 only says a command is required. The command's
// first word left over, when it is a few edits from one of its commands.
std::optional<std::string> mistyped_subcommand(const CLI::App& root) {
  const CLI::App& app = leftover_owner(root);
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) {
    names.push_back(command->get_name());
  }
  const std::vector<std::string> left = app.remaining();
  if (left.empty() || names.empty()) return std::nullopt;
  const std::string& word = left.front();
  if (word.starts_with('-')) return std::nullopt;
  const auto closest = closest_name(word, names);
  if (!closest) return std::nullopt;
  return "unknown command " + app.get_name() + " " + word + "; did you mean " +
         app.get_name() + " " + *closest + "?";
}

}  // namespace

std::optional<std::string> closest_name(std::string_view word,
                                        std::span<const std::string> names) {
  const std::string* closest = nullptr;
  std::size_t best = 4;  // farther than three edits is no typo
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, name);
    if (distance < best) {
      best = distance;
      closest = &name;
    }
  }
  if (closest == nullptr) return std::nullopt;
  return *closest;
}

CommandLineExit usage_error(std::string_view what) {
  std::string line;
  for (const char c : what) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') {
      // quote_debug's escape, without its quotes.
      const std::string quoted =
          sync::github_ingest::quote_debug(std::string_view(&c, 1));
      line.append(quoted, 1, quoted.size() - 2);
    } else {
      line += c;
    }
  }
  return {EXIT_INPUT_ERROR, "recipient-ingest: " + line +
                                "\nRun with --help for more information."};
}

std::optional<CommandLineExit> parse_app(CLI::App& app, int argc,
                                         const char* const* argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // help() is that of the subcommand the help was asked of.
    return CommandLineExit{EXIT_OK, app.help()};
  } catch (const CLI::CallForVersion& version) {
    return CommandLineExit{EXIT_OK, version.what()};
  } catch (const CLI::ExtrasError& error) {
    return usage_error(unexpected_arguments(app, error));
  } catch (const CLI::RequiredError& error) {
    return usage_error(mistyped_subcommand(app).value_or(error.what()));
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  return std::nullopt;
}

}  // namespace service::tools
