#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <cctype>
#include <string_view>

#include "exit_status.hpp"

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

}  // namespace

std::expected<Options, CommandLineExit> parse_command_line(
    int argc, const char* const* argv) {
  Options options;
  std::string format;
  CLI::App app{
      "Maps the rows of an exported table to recipients and compares them "
      "with the previously known recipients. Writes one JSON document.",
      "recipient-ingest"};
  app.add_option("ROWS", options.rows,
                 "The exported rows: a .tsv, .csv or .jsonl file, or - for "
                 "standard input")
      ->required();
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
  app.add_option("--wait-lock", options.wait_lock,
                 "Seconds to wait while another run writes the same snapshot "
                 "(default: fail at once)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--summary", options.summary,
               "Write one line such as \"3 new, 1 changed, 2 removed, "
               "1 warning\" to standard error");
  app.add_flag("--fail-on-changes", options.fail_on_changes,
               "Exit with status 1 when any recipient is new, changed or "
               "removed");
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
