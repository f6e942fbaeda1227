#include "cli/command_line.hpp"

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

// CLI11 names every argument left over once one is unknown, the rows
// included: name the unknown option alone, with the closest one there is.
std::string unexpected_arguments(const CLI::App& root,
                                 const CLI::ExtrasError& error) {
  const CLI::App& app = leftover_owner(root);
  for (const std::string& argument : app.remaining()) {
    if (!argument.starts_with('-') || argument == "-") continue;
    const std::string name = argument.substr(0, argument.find('='));
    std::string closest;
    std::size_t best = 4;  // farther than three edits is no typo
    for (const CLI::Option* option : app.get_options()) {
      for (const std::string& known : option->get_lnames()) {
        const std::size_t distance = edit_distance(name, "--" + known);
        if (distance < best) {
          best = distance;
          closest = "--" + known;
        }
      }
    }
    return "unknown option " + name +
           (closest.empty() ? "" : "; did you mean " + closest + "?");
  }
  return error.what();
}

}  // namespace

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
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  return std::nullopt;
}

}  // namespace service::tools
