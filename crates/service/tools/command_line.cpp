/*
 * Turns the arguments into a checked set of options, or into a status and message with which the
 * program should exit. parse_command_line declares the options on a CLI11 app, which writes values
 * either straight into Options or into local texts that need more checking. After the parse,
 * helpers convert those texts and test combinations of options, and the first problem found is
 * returned. Later steps rely on earlier ones: the format is settled only once the source of the
 * rows is known, and the check on --id-column needs the settled format.
 */
#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

#include "exit_status.hpp"
#include "github_input.hpp"
#include "input_text.hpp"
#include "key_columns.hpp"
#include "service/version.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::ascii_lowercase;

// The format named by the extension of `path`, lower-cased.
std::optional<std::string> format_of(std::string_view path) {
  // The last dot counts only when no slash follows it: "dir.d/rows" has no extension, while
  // "dir.d/rows.TSV" gives "tsv". A name without a dot, such as "-" for standard input, gives
  // nothing.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != path.npos) {
    return std::nullopt;
  }
  const std::string extension = ascii_lowercase(path.substr(dot + 1));
  if (extension == "tsv" || extension == "csv" || extension == "jsonl") {
    return extension;
  }
  // The two extensions stand for one format, so callers only have to deal with "jsonl".
  if (extension == "ndjson") return std::string("jsonl");
  return std::nullopt;
}

// Parse errors repeat what was typed: its control characters are escaped, so
// that the message stays one line that cannot pass for another.
CommandLineExit usage_error(std::string_view what) {
  std::string line;
  for (const char c : what) {
    // The cast matters where char is signed: without it, the bytes of non-ASCII UTF-8 text would
    // be negative, count as below 0x20 and be escaped.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') {
      // quote_debug's escape, without its quotes.
      const std::string quoted =
          sync::github_ingest::quote_debug(std::string_view(&c, 1));
      // Copies what lies between the quotes: a line break is quoted as four characters, and the
      // middle two, a backslash and an n, are kept.
      line.append(quoted, 1, quoted.size() - 2);
    } else {
      line += c;
    }
  }
  // The hint is added after the escaping, so its line break is the one real break in the message.
  return {EXIT_INPUT_ERROR, "recipient-ingest: " + line +
                                "\nRun with --help for more information."};
}

// Compares exact lower-case names, so callers lower-case first. "auto" takes the last return;
// other names were already refused by the option's IsMember check.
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
  // "10%" sets percent and leaves "10" to be parsed; "50" is a plain count. A lone "%" leaves an
  // empty text, which is refused. That a percentage stays within 100 is checked by the caller.
  if (text.ends_with('%')) {
    limit.percent = true;
    text.remove_suffix(1);
  }
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, limit.count);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return limit;
}

// --- the values of numeric options ------------------------------------------

// At most this many threads map the rows: more than a machine's cores only
// adds threads that wait.
constexpr std::size_t MAX_THREADS = 1024;
// The refusal in settle_numbers spells this bound out in its text, so the two have to change
// together.
constexpr double MAX_WAIT_SECONDS = 86400;

// `text` as a whole decimal number, nothing around it.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no leading space and takes no sign for an unsigned type. A number too large
  // for 64 bits comes back as an error, and stop != end refuses trailing text such as "12x".
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "65536", "64KiB", "2 GB": a whole number of bytes, the suffix (any letter
// case, K to E (P between), with or without "i" and "B") a power of 1024.
std::optional<std::size_t> size_value(std::string_view text) {
  // Splits the text after its leading digits. "64KiB" gives 64 and "kib", which is stripped to
  // "k": factor 2^10, result 65536. "2 GB" gives 2 and "g": factor 2^30, result 2147483648.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  const auto number = whole_number(text.substr(0, digits));
  std::string unit = ascii_lowercase(text.substr(digits));
  // One space between number and unit is dropped; a second one is refused on the next line.
  if (unit.starts_with(' ')) unit.erase(0, 1);
  if (!number || unit.starts_with(' ')) return std::nullopt;
  // The order matters: "b" comes off before "i", so that "kib", "kb", "ki" and "k" all end as "k".
  // A bare "b" leaves nothing and means bytes.
  if (unit.ends_with('b')) unit.pop_back();
  if (unit.ends_with('i')) unit.pop_back();
  constexpr std::string_view UNITS = "kmgtpe";
  std::uint64_t factor = 1;
  if (!unit.empty()) {
    // find also matches runs of letters, so "mg" would be found at position 1; the size test is
    // what refuses it.
    const std::size_t power = UNITS.find(unit);
    if (unit.size() != 1 || power == std::string_view::npos) {
      return std::nullopt;
    }
    // The position in UNITS gives the power: "k" at 0 shifts by 10, "e" at 5 shifts by 60, which
    // still fits in 64 bits.
    factor = std::uint64_t{1} << (10 * (power + 1));
  }
  // Divides instead of multiplying, so the test itself cannot overflow. With a 64-bit size_t, the
  // limit for "e" is 15, and "16EiB" is refused.
  if (*number > std::numeric_limits<std::size_t>::max() / factor) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*number * factor);
}

// Seconds as a plain decimal, such as 0, 2 or 0.5: no sign, no space, no
// "nan" or "inf".
std::optional<double> seconds_value(std::string_view text) {
  // from_chars alone would also take "-1", "1e3", "inf" and "nan", so the characters are checked
  // first. Text such as "1.2.3" passes here but stops the parser at the second dot and is refused
  // below.
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  double value = 0;
  const char* end = text.data() + text.size();
  if (!plain) return std::nullopt;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The numeric options, each refused with its name and range when out of it.
std::optional<CommandLineExit> settle_numbers(const CLI::App& app,
                                              Options& options,
                                              std::string_view wait_lock,
                                              std::string_view max_input_size,
                                              std::string_view threads) {
  // Asks whether the option was given instead of whether its text is empty, so an empty value is
  // refused and an option left out keeps the default in Options.
  if (app.count("--wait-lock") > 0) {
    const auto seconds = seconds_value(wait_lock);
    // No lower bound is tested, because seconds_value takes no sign and so cannot give a negative
    // number.
    if (!seconds || *seconds > MAX_WAIT_SECONDS) {
      return usage_error("--wait-lock takes seconds from 0 to 86400, not " +
                         quote_for_message(wait_lock));
    }
    options.wait_lock = *seconds;
  }
  if (app.count("--max-input-size") > 0) {
    const auto size = size_value(max_input_size);
    // size_value accepts "0" as a number; a limit of zero bytes is refused here.
    if (!size || *size == 0) {
      return usage_error(
          "--max-input-size takes a size from 1 byte to under 16EiB "
          "(such as 65536, 64KiB or 2GB), not " +
          quote_for_message(max_input_size));
    }
    options.max_input_size = *size;
  }
  if (app.count("--threads") > 0) {
    const auto count = whole_number(threads);
    if (!count || *count < 1 || *count > MAX_THREADS) {
      return usage_error("--threads takes a whole number from 1 to " +
                         std::to_string(MAX_THREADS) + ", not " +
                         quote_for_message(threads));
    }
    options.threads = static_cast<std::size_t>(*count);
  }
  return std::nullopt;
}

// --- unknown options ---------------------------------------------------------

// CLI11 names every argument left over once one is unknown, the rows
// included: name the unknown option alone, with the closest one there is.
std::string unexpected_arguments(const CLI::App& app,
                                 const CLI::ExtrasError& error) {
  // Returns at the first leftover that looks like an option. Plain words are skipped, and so is a
  // lone "-", which stands for standard input.
  for (const std::string& argument : app.remaining()) {
    if (!argument.starts_with('-') || argument == "-") continue;
    // Cuts off a value attached with '=', so "--ouput=x" is compared and reported as "--ouput".
    // Without a '=', the whole argument is kept.
    const std::string name = argument.substr(0, argument.find('='));
    std::string closest;
    std::size_t best = 4;  // farther than three edits is no typo
    for (const CLI::Option* option : app.get_options()) {
      for (const std::string& known : option->get_lnames()) {
        // Long names are stored without their dashes, so these are put back before comparing. The
        // strict comparison keeps the first of several equally close names.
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
  // Reached when no leftover looks like an option, as with a second file name; CLI11's own text
  // then serves.
  return error.what();
}

// Printed by --help below the options. The statuses are plain text here, so a change to the exit
// constants has to be made in this list too.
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
  // excludes makes CLI11 refuse a command line with both ROWS and --github, so the checks after
  // the parse need not handle the two together.
  app.add_option("--github", options.github,
                 "Read the rows from this GitHub project (OWNER/NUMBER, or "
                 "its URL) instead of ROWS; the token comes from "
                 "--token-file, GH_TOKEN or GITHUB_TOKEN and needs "
                 "read:project")
      ->type_name("OWNER/NUMBER")
      ->excludes(rows);
  app.add_option("--github-endpoint", options.github_endpoint,
                 "GitHub's API (default https://api.github.com; GitHub "
                 "Enterprise Server: https://HOST/api)")
      ->type_name("URL");
  app.add_option("--token-file", options.token_file,
                 "File whose first line is the token (mode 600); wins over "
                 "GH_TOKEN and GITHUB_TOKEN")
      ->type_name("FILE");
}

// What a job run by cron or a CI schedule needs: silence unless something is
// wrong, and a first run before any snapshot exists.
void add_scheduling_options(CLI::App& app, Options& options) {
  app.add_flag("--quiet", options.quiet,
               "Write nothing to standard error but errors (with --summary: "
               "the summary line too)");
  // The handle is kept so that --first-run-unchanged can require this flag.
  CLI::Option* missing_ok =
      app.add_flag("--previous-missing-ok", options.previous_missing_ok,
                   "When the --previous file does not exist yet, start from no "
                   "recipients: every one is new");
  app.add_flag("--first-run-unchanged", options.first_run_unchanged,
               "With --previous-missing-ok, a run that found no --previous "
               "file does not count as a change for --fail-on-changes")
      ->needs(missing_ok);
}

// The files people have: a spreadsheet's CSV with ';' between cells, an
// export saved in a single-byte encoding.
void add_input_options(CLI::App& app, std::string& delimiter,
                       Options& options) {
  // Goes into a text and not into Options, because the word "tab" is accepted too;
  // parse_command_line reduces it to one character.
  app.add_option("--delimiter", delimiter,
                 "Between the cells of TSV or CSV: one character, or tab "
                 "(default: tab for TSV; for CSV ',', ';' or tab, whichever "
                 "the header line shows)")
      ->type_name("CHAR");
  app.add_option("--encoding", options.encoding,
                 "Encoding of ROWS and of an earlier export given as "
                 "--previous, such as WINDOWS-1252 or ISO-8859-1 (default: "
                 "UTF-8)")
      ->type_name("NAME");
}

// --github as OWNER/NUMBER, and the endpoint as the API's root: people give
// the URLs they see, a project's page and GitHub's documented GraphQL URL.
std::optional<CommandLineExit> settle_github(Options& options) {
  // Dereferences the option, so it must be set; check_rows_or_github calls this only after testing
  // that. The normalised form replaces what was typed.
  auto project = github_project(*options.github);
  if (!project) return usage_error(project.error());
  options.github = std::move(*project);
  std::string& endpoint = options.github_endpoint;
  // No URL holds a space or a control character; messages name the
  // endpoint, and one that carried an escape would drive the terminal.
  if (std::ranges::any_of(endpoint, [](char c) {
        // Compared as unsigned, so that bytes from 0x80 up are not taken for control characters
        // where char is signed.
        return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
      })) {
    return usage_error(
        "--github-endpoint takes a URL such as https://HOST/api, not " +
        quote_for_message(endpoint));
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  // Trailing slashes must be gone by now, or the suffix would not match: "HOST/api/graphql/" first
  // becomes "HOST/api/graphql" and then "HOST/api".
  if (endpoint.ends_with("/graphql")) {
    endpoint.resize(endpoint.size() - std::string_view("/graphql").size());
  }
  return std::nullopt;
}

// The texts of --timeout, --deadline and --max-points, checked once parsed.
struct BudgetTexts {
  // An empty text does not tell an option left out from one given an empty value, so check_budget
  // asks the app which options were given.
  std::string timeout;
  std::string deadline;
  std::string max_points;
};

void add_budget_options(CLI::App& app, BudgetTexts& texts) {
  // get_option throws when the name is unknown, so add_github_options must have run on this app
  // before.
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
  // Unlike seconds_value, this also takes forms such as "1e2". The range tests are written as
  // negated comparisons because "nan" parses too: every comparison with it is false, so it is
  // refused, which value < least would not do.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end ||
      !(value >= least) || !(value <= most)) {
    return std::nullopt;
  }
  return value;
}

// An option given with an empty value is checked as any other, not taken
// for one left out.
std::optional<CommandLineExit> check_budget(const CLI::App& app,
                                            const BudgetTexts& texts,
                                            GitHubBudget& budget) {
  const auto milliseconds = [](double seconds) {
    // Cuts off fractions of a millisecond: 0.1 gives 100 and 1.2345 gives 1234. The least values
    // accepted below keep the result above zero.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  };
  if (app.count("--timeout") > 0) {
    const auto seconds = number_within(texts.timeout, 0.1, 600);
    if (!seconds) {
      return usage_error("--timeout takes seconds from 0.1 to 600, not " +
                         quote_for_message(texts.timeout));
    }
    budget.timeout = milliseconds(*seconds);
  }
  if (app.count("--deadline") > 0) {
    const auto seconds = number_within(texts.deadline, 1, 86'400);
    if (!seconds) {
      return usage_error("--deadline takes seconds from 1 to 86400, not " +
                         quote_for_message(texts.deadline));
    }
    budget.deadline = milliseconds(*seconds);
  }
  if (app.count("--max-points") > 0) {
    // Parsed as a floating-point number, so "1e3" is accepted as 1000. The whole-number test
    // converts there and back: 2.5 becomes 2 and no longer matches. The range is checked first,
    // which keeps the conversion within long long.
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
std::optional<CommandLineExit> check_rows_or_github(Options& options) {
  if (!options.github) {
    // ROWS cannot be marked as required in CLI11, since --github may take its place, so its
    // absence is caught here.
    if (options.rows.empty()) {
      return usage_error("ROWS is required (or --github OWNER/NUMBER)");
    }
    return std::nullopt;
  }
  // Refused for any --github run, before the project name is looked at.
  if (options.id_column) {
    return usage_error(
        "--id-column applies to tsv and csv; GitHub items "
        "carry their node id");
  }
  return settle_github(options);
}

}  // namespace

std::expected<Options, CommandLineExit> parse_command_line(
    int argc, const char* const* argv) {
  Options options;
  // The app holds references to these texts and writes to them during the parse, so they have to
  // outlive it. They need conversion or checks that run only afterwards.
  std::string format;
  std::string previous_format;
  // Left at "auto" when the option is absent, which report_kind maps to Auto; color works the same
  // way.
  std::string report = "auto";
  std::string color = "auto";
  std::string max_removed;
  std::string wait_lock;
  std::string max_input_size;
  std::string threads;
  CLI::App app{
      "Maps the rows of an exported table to recipients and compares them "
      "with the previously known recipients. Writes a report: the JSON "
      "document, text or Markdown.",
      "recipient-ingest"};
  // The handle is passed to add_github_options, which makes --github and ROWS exclude each other.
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
  // Kept so that --previous-format can require it.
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
  // Taken as text because a count and a percentage share this option; removal_limit tells them
  // apart after the parse.
  app.add_option("--max-removed", max_removed,
                 "Fail, writing nothing, when more than N recipients, or P "
                 "percent of them, would be removed (default: no limit)")
      ->type_name("N|P%");
  app.add_option("--wait-lock", wait_lock,
                 "Seconds to wait while another run writes the same snapshot, "
                 "0 to 86400 (default: fail at once)")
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
  app.add_option("--max-input-size", max_input_size,
                 "Refuse ROWS or --previous when it holds more bytes than "
                 "this (suffixes such as KiB, MB, each a power of 1024; "
                 "default: a quarter of the physical memory)")
      ->type_name("SIZE");
  app.add_option("--threads", threads,
                 "Threads that map the rows, 1 to " +
                     std::to_string(MAX_THREADS) + " (default: one per core)")
      ->type_name("N");
  add_github_options(app, options, rows);
  add_scheduling_options(app, options);
  std::string delimiter;
  add_input_options(app, delimiter, options);
  app.add_flag("--markdown-values", options.markdown_values,
               "In the Markdown report, show the old and new values of the "
               "edited fields that are not watched, not only their names");
  BudgetTexts budget;
  // Has to follow add_github_options, whose --github option it looks up.
  add_budget_options(app, budget);
  app.footer(FOOTER);

  try {
    // CLI11 reports help, version and errors by throwing. The three specific types derive from
    // ParseError, so its handler must come last or it would catch them all as usage errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help and version also leave through the error side of the result, with EXIT_OK: that side
    // means the program should stop now, not that something failed.
    return std::unexpected(CommandLineExit{EXIT_OK, app.help()});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(CommandLineExit{EXIT_OK, version.what()});
  } catch (const CLI::ExtrasError& error) {
    return std::unexpected(usage_error(unexpected_arguments(app, error)));
  } catch (const CLI::ParseError& error) {
    return std::unexpected(usage_error(error.what()));
  }
  if (auto problem =
          settle_numbers(app, options, wait_lock, max_input_size, threads)) {
    return std::unexpected(*problem);
  }

  // Runs before the format is worked out, so that a missing ROWS is reported as such and not as a
  // name without a known extension.
  if (auto problem = check_rows_or_github(options)) {
    return std::unexpected(*problem);
  }
  if (auto problem = check_budget(app, budget, options.github_budget)) {
    return std::unexpected(*problem);
  }
  // A given --format wins over the extension. Standard input has no extension, so "-" as ROWS
  // needs --format.
  if (!format.empty()) {
    options.format = ascii_lowercase(format);
  } else if (options.github) {
    // A board's items are read through the GitHub source: no format to tell.
  } else if (auto guessed = format_of(options.rows)) {
    options.format = *guessed;
  } else {
    // The GitHub CLI's JSON export is the .json file people most often have.
    const bool json = ascii_lowercase(options.rows).ends_with(".json");
    return std::unexpected(usage_error(
        "cannot tell the format of " + display_name(options.rows) +
        " from its name; give --format tsv, csv or jsonl" +
        (json ? "; the JSON of `gh project item-list` cannot be read: read "
                "the project itself with --github OWNER/NUMBER"
              : "")));
  }
  // Lower-cased because the option accepts any letter case while report_kind compares exactly.
  options.report = report_kind(ascii_lowercase(report));
  options.color = color_mode(ascii_lowercase(color));
  if (app.count("--max-removed") > 0) {
    options.max_removed = removal_limit(max_removed);
    // The bound of 100 applies to percentages alone: "150%" is refused, while "150" is a valid
    // count.
    if (!options.max_removed ||
        (options.max_removed->percent && options.max_removed->count > 100)) {
      return std::unexpected(usage_error(
          "--max-removed takes a count or a percentage from 0% to 100% "
          "(such as 50 or 10%), not " +
          quote_for_message(max_removed)));
    }
  }
  if (options.previous) {
    if (!previous_format.empty()) {
      previous_format = ascii_lowercase(previous_format);
      // "json" is stored as an empty text, the same result as for an extension that format_of does
      // not know. So snapshot.json and an explicit --previous-format json come out alike.
      options.previous_format =
          previous_format == "json" ? "" : previous_format;
    } else {
      options.previous_format = format_of(*options.previous).value_or("");
    }
    if (options.previous_missing_ok && *options.previous == "-") {
      return std::unexpected(
          usage_error("--previous-missing-ok needs a --previous file, not -"));
    }
    // Standard input can be read only once, so it cannot supply both. With --github, ROWS is empty
    // and --previous may be "-".
    if (*options.previous == "-" && options.rows == "-") {
      return std::unexpected(
          usage_error("ROWS and --previous cannot both be - (standard input)"));
    }
  }
  if (app.count("--delimiter") > 0) {
    // Accepts the word and the two characters backslash and t, which is what a shell passes on for
    // a quoted \t. A real tab character passes the checks as it is.
    if (delimiter == "tab" || delimiter == "\\t") delimiter = "\t";
    // The size is in bytes, so a character outside ASCII is refused: "é" takes two bytes in UTF-8.
    if (delimiter.size() != 1 || delimiter == "\"" || delimiter == "\n" ||
        delimiter == "\r") {
      return std::unexpected(usage_error(
          "--delimiter takes one character other than a quote or a line "
          "break, or tab; not " +
          quote_for_message(delimiter)));
    }
    options.delimiter = delimiter.front();
  }
  // An empty value would otherwise read as UTF-8, the very thing given
  // --encoding for; and ICU, which ignores what is not a letter or a digit
  // in a name, would take one holding a line break into every message.
  const auto name_character = [](char c) {
    // Explicit ASCII ranges, so the answer does not depend on the locale, and spaces, control
    // characters and non-ASCII bytes are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == ':' || c == '+';
  };
  // Looks only at a value that was given; the default in Options is not checked.
  if (app.count("--encoding") > 0 &&
      (options.encoding.empty() ||
       !std::ranges::all_of(options.encoding, name_character))) {
    return std::unexpected(
        usage_error("--encoding takes the name of an encoding, such as "
                    "WINDOWS-1252, not " +
                    quote_for_message(options.encoding)));
  }
  // Stands outside the block above because it concerns the case that block skips. Since
  // --first-run-unchanged requires --previous-missing-ok, it needs --previous as well.
  if (options.previous_missing_ok && !options.previous) {
    return std::unexpected(
        usage_error("--previous-missing-ok needs --previous FILE"));
  }
  // Has to wait until the format is settled, so that it also catches "jsonl" taken from a .jsonl
  // or .ndjson name.
  if (options.id_column && options.format == "jsonl") {
    return std::unexpected(usage_error(
        "--id-column applies to tsv and csv; jsonl rows carry their row_id"));
  }
  return options;
}

}  // namespace service::tools
