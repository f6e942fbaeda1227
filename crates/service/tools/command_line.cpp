#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <cctype>
#include <string_view>

#include "exit_status.hpp"
#include "github_input.hpp"

namespace service::tools {
namespace {

// The format named by the extension of `path`, lower-cased.
std::optional<std::string> format_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != path.npos) {
    return std::nullopt;
  }
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == "tsv" || extension == "csv" || extension == "jsonl") {
    return extension;
  }
  if (extension == "ndjson") return std::string("jsonl");
  return std::nullopt;
}

CommandLineExit usage_error(std::string_view what) {
  return {EXIT_INPUT_ERROR, "recipient-ingest: " + std::string(what) +
                                "\nRun with --help for more information."};
}

void add_github_options(CLI::App& app, Options& options, CLI::Option* rows) {
  app.add_option("--github", options.github,
                 "Read the rows from this GitHub project (OWNER/NUMBER) "
                 "instead of ROWS; the token comes from GH_TOKEN, "
                 "GITHUB_TOKEN or --token-file and needs read:project")
      ->excludes(rows);
  app.add_option("--github-endpoint", options.github_endpoint,
                 "GitHub's API (default https://api.github.com; GitHub "
                 "Enterprise Server: https://HOST/api)");
  app.add_option("--token-file", options.token_file,
                 "File whose first line is the token, when neither GH_TOKEN "
                 "nor GITHUB_TOKEN is set");
}

// Where the rows come from: exactly one of ROWS and a well-formed --github.
std::optional<CommandLineExit> check_rows_or_github(const Options& options) {
  if (!options.github) {
    if (options.rows.empty()) {
      return usage_error("ROWS is required (or --github OWNER/NUMBER)");
    }
    if (auto refusal = gh_item_list_refusal(options.rows)) {
      return usage_error(*refusal);
    }
    return std::nullopt;
  }
  const std::string& project = *options.github;
  const std::size_t slash = project.find('/');
  if (slash == 0 || slash == std::string::npos || slash + 1 == project.size() ||
      project.find('/', slash + 1) != std::string::npos) {
    return usage_error("--github takes OWNER/NUMBER, such as octo-org/5");
  }
  if (options.id_column) {
    return usage_error(
        "--id-column applies to tsv and csv; GitHub items "
        "carry their node id");
  }
  return std::nullopt;
}

}  // namespace

std::expected<Options, CommandLineExit> parse_command_line(
    int argc, const char* const* argv) {
  Options options;
  std::string format;
  CLI::App app{
      "Maps the rows of an exported table to recipients and compares them "
      "with the previously known recipients. Writes one JSON document.",
      "recipient-ingest"};
  CLI::Option* rows =
      app.add_option("ROWS", options.rows,
                     "The exported rows: a .tsv, .csv or .jsonl file, or - "
                     "for standard input");
  app.add_option("--format", format,
                 "Format of ROWS when its extension does not say it")
      ->check(CLI::IsMember({"tsv", "csv", "jsonl"}));
  app.add_option("--id-column", options.id_column,
                 "Column whose cell is a TSV or CSV row's id (default: the "
                 "data row's 1-based number)");
  app.add_option("--previous", options.previous,
                 "Previously known recipients: a JSON array, or a document "
                 "written by this tool");
  app.add_option("--output", options.output,
                 "Where to write the document (default: standard output)");
  app.add_option("--write-snapshot", options.snapshot,
                 "Also write the document to this file, atomically, for the "
                 "next run's --previous");
  app.add_flag("--summary", options.summary,
               "Write one line such as \"3 new, 1 changed, 2 removed, "
               "1 warning\" to standard error");
  app.add_flag("--fail-on-changes", options.fail_on_changes,
               "Exit with status 1 when any recipient is new, changed or "
               "removed");
  add_github_options(app, options, rows);
  app.footer(
      "Exit status: 0 on success, 1 with --fail-on-changes when something "
      "changed, 2 on a usage error or input that cannot be read or parsed.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{EXIT_OK, app.help()});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(usage_error(error.what()));
  }

  if (auto problem = check_rows_or_github(options)) {
    return std::unexpected(*problem);
  }
  if (options.github) return options;
  if (!format.empty()) {
    options.format = format;
  } else if (auto guessed = format_of(options.rows)) {
    options.format = *guessed;
  } else {
    return std::unexpected(
        usage_error("cannot tell the format of " + options.rows +
                    " from its name; give --format tsv, csv or jsonl"));
  }
  if (options.id_column && options.format == "jsonl") {
    return std::unexpected(usage_error(
        "--id-column applies to tsv and csv; jsonl rows carry their row_id"));
  }
  return options;
}

}  // namespace service::tools
