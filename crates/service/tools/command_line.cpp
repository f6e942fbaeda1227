#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <string_view>
#include <system_error>

#include "exit_status.hpp"
#include "github_input.hpp"
#include "input_text.hpp"
#include "service/version.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::ascii_lowercase;

// The format named by the extension of `path`, lower-cased.
std::optional<std::string> format_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != path.npos) {
    return std::nullopt;
  }
  const std::string extension = ascii_lowercase(path.substr(dot + 1));
  if (extension == "tsv" || extension == "csv" || extension == "jsonl") {
    return extension;
  }
  if (extension == "ndjson") return std::string("jsonl");
  return std::nullopt;
}

// Parse errors repeat what was typed: its control characters are escaped, so
// that the message stays one line that cannot pass for another.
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

ReportKind report_kind(std::string_view name) {
  if (name == "json") return ReportKind::Json;
  if (name == "text") return ReportKind::Text;
  if (name == "markdown") return ReportKind::Markdown;
  return ReportKind::Auto;
}

ColorMode color_mode(std::string_view name) {
  if (name == "always") return ColorMode::Always;
  if (name == "never") return ColorMode::Never;
  return ColorMode::Auto;
}

// "N" or "P%", N and P decimal.
std::optional<RemovalLimit> removal_limit(std::string_view text) {
  RemovalLimit limit;
  if (text.ends_with('%')) {
    limit.percent = true;
    text.remove_suffix(1);
  }
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, limit.count);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return limit;
}

const std::string FOOTER = R"(Examples:
  recipient-ingest --previous snapshot.json --write-snapshot snapshot.json export.tsv
      Compare an export with the last run, and keep this run for the next.
  recipient-ingest --previous old.tsv new.tsv
      Compare two exports.
  GH_TOKEN=... recipient-ingest --github octo-org/5 --previous snapshot.json --write-snapshot snapshot.json
      Read the rows from a GitHub project (the token needs read:project).
  recipient-ingest --report markdown --max-removed 10% --previous snapshot.json export.csv
      A table for a pull request or CI summary; refuses to remove more than a
      tenth of the recipients.

Exit status:
  0  done
  1  done, and with --fail-on-changes some recipient is new, changed or removed
  2  a usage error; input that cannot be read or parsed (a TSV or CSV header
     naming neither Title nor github_profile_url included); more removals
     than --max-removed allows; a GitHub project that cannot be read; another
     run writing the same snapshot; or output that cannot be written. Then
     neither the output nor the snapshot is written.)";

void add_github_options(CLI::App& app, Options& options, CLI::Option* rows) {
  app.add_option("--github", options.github,
                 "Read the rows from this GitHub project (OWNER/NUMBER) "
                 "instead of ROWS; the token comes from GH_TOKEN, "
                 "GITHUB_TOKEN or --token-file and needs read:project")
      ->type_name("OWNER/NUMBER")
      ->excludes(rows);
  app.add_option("--github-endpoint", options.github_endpoint,
                 "GitHub's API (default https://api.github.com; GitHub "
                 "Enterprise Server: https://HOST/api)")
      ->type_name("URL");
  app.add_option("--token-file", options.token_file,
                 "File whose first line is the token, when neither GH_TOKEN "
                 "nor GITHUB_TOKEN is set")
      ->type_name("FILE");
}

// The texts of --timeout, --deadline and --max-points, checked once parsed.
struct BudgetTexts {
  std::string timeout;
  std::string deadline;
  std::string max_points;
};

void add_budget_options(CLI::App& app, BudgetTexts& texts) {
  CLI::Option* github = app.get_option("--github");
  app.add_option("--timeout", texts.timeout,
                 "Seconds one request to GitHub may take (default 15)")
      ->type_name("SECONDS")
      ->needs(github);
  app.add_option("--deadline", texts.deadline,
                 "Seconds the whole read of the project may take, retries "
                 "and rate-limit waits included (default: 2 minutes, plus 3 "
                 "a thousand items)")
      ->type_name("SECONDS")
      ->needs(github);
  app.add_option("--max-points", texts.max_points,
                 "Refuse, before reading any item, a read estimated to cost "
                 "more of GitHub's rate-limit points than N")
      ->type_name("N")
      ->needs(github);
}

// `text` as a number from `least` to `most`, or nothing.
std::optional<double> number_within(const std::string& text, double least,
                                    double most) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end ||
      !(value >= least) || !(value <= most)) {
    return std::nullopt;
  }
  return value;
}

std::optional<CommandLineExit> check_budget(const BudgetTexts& texts,
                                            GitHubBudget& budget) {
  const auto milliseconds = [](double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  };
  if (!texts.timeout.empty()) {
    const auto seconds = number_within(texts.timeout, 0.1, 600);
    if (!seconds) {
      return usage_error("--timeout takes seconds from 0.1 to 600, not " +
                         quote_for_message(texts.timeout));
    }
    budget.timeout = milliseconds(*seconds);
  }
  if (!texts.deadline.empty()) {
    const auto seconds = number_within(texts.deadline, 1, 86'400);
    if (!seconds) {
      return usage_error("--deadline takes seconds from 1 to 86400, not " +
                         quote_for_message(texts.deadline));
    }
    budget.deadline = milliseconds(*seconds);
  }
  if (!texts.max_points.empty()) {
    const auto points = number_within(texts.max_points, 1, 1'000'000);
    if (!points ||
        *points != static_cast<double>(static_cast<long long>(*points))) {
      return usage_error(
          "--max-points takes a whole number from 1 to "
          "1000000, not " +
          quote_for_message(texts.max_points));
    }
    budget.max_points = static_cast<long long>(*points);
  }
  return std::nullopt;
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
  std::string previous_format;
  std::string report = "auto";
  std::string color = "auto";
  std::string max_removed;
  CLI::App app{
      "Maps the rows of an exported table to recipients and compares them "
      "with the previously known recipients. Writes a report: the JSON "
      "document, text or Markdown.",
      "recipient-ingest"};
  CLI::Option* rows =
      app.add_option("ROWS", options.rows,
                     "The exported rows: a .tsv, .csv or .jsonl file, or - "
                     "for standard input")
          ->type_name("");
  app.add_option("--format", format,
                 "Format of ROWS when its extension does not say it")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"tsv", "csv", "jsonl"}, CLI::ignore_case));
  app.add_option("--id-column", options.id_column,
                 "Column whose cell is a TSV or CSV row's id (default: the "
                 "data row's 1-based number)")
      ->type_name("NAME");
  CLI::Option* previous =
      app.add_option("--previous", options.previous,
                     "Previously known recipients: a JSON array, a document "
                     "written by this tool, or an earlier export (.tsv, .csv, "
                     ".jsonl)")
          ->type_name("FILE");
  app.add_option("--previous-format", previous_format,
                 "Format of --previous when its extension does not say it "
                 "(json for a snapshot)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "tsv", "csv", "jsonl"}, CLI::ignore_case))
      ->needs(previous);
  app.add_option("--output", options.output,
                 "Where to write the report (default: standard output)")
      ->type_name("FILE");
  app.add_option("--write-snapshot", options.snapshot,
                 "Also write the JSON document to this file, atomically, for "
                 "the next run's --previous")
      ->type_name("FILE");
  app.add_option("--report", report,
                 "auto (text on a terminal, else the JSON document), json, "
                 "text or markdown")
      ->type_name("FORM")
      ->check(CLI::IsMember({"auto", "json", "text", "markdown"},
                            CLI::ignore_case));
  app.add_option("--color", color,
                 "Colour the text report: auto (on a terminal, unless "
                 "NO_COLOR is set), always or never")
      ->type_name("WHEN")
      ->check(CLI::IsMember({"auto", "always", "never"}, CLI::ignore_case));
  app.add_option("--max-removed", max_removed,
                 "Fail, writing nothing, when more than N recipients, or P "
                 "percent of them, would be removed (default: no limit)")
      ->type_name("N|P%");
  app.add_option("--wait-lock", options.wait_lock,
                 "Seconds to wait while another run writes the same snapshot "
                 "(default: fail at once)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // The value itself is converted later; here only its sign counts.
            return !text.empty() && text.front() == '-'
                       ? std::string("must be 0 or more seconds")
                       : std::string();
          },
          ""))
      ->type_name("SECONDS");
  app.add_flag("--summary", options.summary,
               "Write one line such as \"3 new, 1 changed, 2 removed, "
               "1 warning\" to standard error");
  app.add_flag("--fail-on-changes", options.fail_on_changes,
               "Exit with status 1 when any recipient is new, changed or "
               "removed");
  // The tool's version is the one it was built with; the library's is the
  // one it runs with.
  app.set_version_flag("--version",
                       "recipient-ingest " + std::string(VERSION) +
                           "\nservice library " +
                           std::string(library_version()),
                       "Print the tool's and the library's version and exit");
  app.add_option("--max-input-size", options.max_input_size,
                 "Refuse ROWS or --previous when it holds more bytes than "
                 "this (suffixes such as KiB, MB; default: a quarter of the "
                 "physical memory)")
      ->transform(CLI::AsSizeValue(false).description(""))
      ->type_name("SIZE");
  app.add_option("--threads", options.threads,
                 "Threads that map the rows (default: one per core)")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  add_github_options(app, options, rows);
  BudgetTexts budget;
  add_budget_options(app, budget);
  app.footer(FOOTER);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{EXIT_OK, app.help()});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(CommandLineExit{EXIT_OK, version.what()});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(usage_error(error.what()));
  }

  if (auto problem = check_rows_or_github(options)) {
    return std::unexpected(*problem);
  }
  if (auto problem = check_budget(budget, options.github_budget)) {
    return std::unexpected(*problem);
  }
  if (!format.empty()) {
    options.format = ascii_lowercase(format);
  } else if (options.github) {
    // A board's items are read through the GitHub source: no format to tell.
  } else if (auto guessed = format_of(options.rows)) {
    options.format = *guessed;
  } else {
    return std::unexpected(
        usage_error("cannot tell the format of " + display_name(options.rows) +
                    " from its name; give --format tsv, csv or jsonl"));
  }
  options.report = report_kind(ascii_lowercase(report));
  options.color = color_mode(ascii_lowercase(color));
  if (!max_removed.empty()) {
    options.max_removed = removal_limit(max_removed);
    if (!options.max_removed) {
      return std::unexpected(usage_error(
          "--max-removed takes a count or a percentage (such as 50 or 10%), "
          "not " +
          quote_for_message(max_removed)));
    }
  }
  if (options.previous) {
    if (!previous_format.empty()) {
      previous_format = ascii_lowercase(previous_format);
      options.previous_format =
          previous_format == "json" ? "" : previous_format;
    } else {
      options.previous_format = format_of(*options.previous).value_or("");
    }
    if (*options.previous == "-" && options.rows == "-") {
      return std::unexpected(
          usage_error("ROWS and --previous cannot both be - (standard input)"));
    }
  }
  if (options.id_column && options.format == "jsonl") {
    return std::unexpected(usage_error(
        "--id-column applies to tsv and csv; jsonl rows carry their row_id"));
  }
  return options;
}

}  // namespace service::tools
