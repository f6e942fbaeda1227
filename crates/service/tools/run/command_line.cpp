/*
 * Turns the words of a command line into an Options value, or into a CommandLineExit that carries
 * a status and the text to show, which covers help and version as well as errors.
 * parse_command_line refuses a bare "--name=" first, hands history, store and serve to parsers of
 * their own, and takes anything else as a run. CLI11 writes into Options fields and local strings
 * through references while it parses, so those must outlive the parse. Numbers, times and
 * addresses arrive as text and are checked afterwards, so that a refusal can name the option, its
 * range and what was typed. Rules between options are partly CLI11's needs and excludes, which
 * depend on the order of registration, and partly checks made after the parse.
 */
#include "run/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>
#include <system_error>

#include "files/input_text.hpp"
#include "readers/key_columns.hpp"
#include "run/exit_status.hpp"
#include "serve/http_server.hpp"
#include "service/version.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::ascii_lowercase;

// The format named by the extension of `path`, lower-cased.
std::optional<std::string> format_of(std::string_view path) {
  // The last dot decides, so "rows.old.csv" is csv. Standard input, given as "-", has no dot and
  // hence no format.
  const std::size_t dot = path.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory: "out.d/rows" has no
  // extension.
  if (dot == std::string_view::npos || path.find('/', dot) != path.npos) {
    return std::nullopt;
  }
  const std::string extension = ascii_lowercase(path.substr(dot + 1));
  if (extension == "tsv" || extension == "csv" || extension == "jsonl") {
    return extension;
  }
  // Two extensions share one format name, so later code has "jsonl" alone to compare with.
  if (extension == "ndjson") return std::string("jsonl");
  return std::nullopt;
}

// Parse errors repeat what was typed: its control characters are escaped, so
// that the message stays one line that cannot pass for another.
CommandLineExit usage_error(std::string_view what) {
  std::string line;
  for (const char c : what) {
    // The cast matters where plain char is signed: a byte of a UTF-8 sequence would be negative
    // there, compare below 0x20 and be escaped. As it is, such bytes pass through unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') {
      // quote_debug's escape, without its quotes.
      const std::string quoted =
          sync::github_ingest::quote_debug(std::string_view(&c, 1));
      // Copies from index 1 and two characters fewer than the whole, which leaves out the opening
      // and the closing quote.
      line.append(quoted, 1, quoted.size() - 2);
    } else {
      line += c;
    }
  }
  // The line break added here is a real one because it joins the message after the escaping; one
  // inside `what` has already become visible text.
  return {EXIT_INPUT_ERROR, "recipient-ingest: " + line +
                                "\nRun with --help for more information."};
}

// Compares in lower case, so callers lower the word first: CLI11's check accepts "JSON" but leaves
// it as typed. A word not listed here becomes Auto, which is also how "auto" itself is handled, so
// the check on the option has to refuse misspellings beforehand.
ReportKind report_kind(std::string_view name) {
  if (name == "json") return ReportKind::Json;
  if (name == "text") return ReportKind::Text;
  if (name == "markdown") return ReportKind::Markdown;
  return ReportKind::Auto;
}

// Works as report_kind does: lower-case input, with "auto" and anything unlisted falling through
// to Auto.
ColorMode color_mode(std::string_view name) {
  if (name == "always") return ColorMode::Always;
  if (name == "never") return ColorMode::Never;
  return ColorMode::Auto;
}

// "N" or "P%", N and P decimal.
std::optional<RemovalLimit> removal_limit(std::string_view text) {
  // The sign is taken off before the number is read: "10%" gives count 10 with percent set, "50"
  // gives count 50 without it. The bound of 100 for a percentage is not applied here but where
  // --max-removed is settled.
  RemovalLimit limit;
  if (text.ends_with('%')) {
    limit.percent = true;
    text.remove_suffix(1);
  }
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, limit.count);
  // A lone "%" leaves nothing to parse and is refused, as are "5x", where parsing stops before the
  // end, and a number too large for the count.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return limit;
}

// --- the values of numeric options ------------------------------------------

// At most this many threads map the rows: more than a machine's cores only
// adds threads that wait.
constexpr std::size_t MAX_THREADS = 1024;
// One day. The message in wait_lock_seconds spells the figure out by hand, so the two have to
// change together.
constexpr double MAX_WAIT_SECONDS = 86400;

// `text` as a whole decimal number, nothing around it.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  // from_chars skips no spaces and takes no plus sign, and for an unsigned type no minus either,
  // so digits are all that can pass. A value past 64 bits comes back as an error instead of
  // wrapping round.
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "65536", "64KiB", "2 GB": a whole number of bytes, the suffix (any letter
// case, K to E (P between), with or without "i" and "B") a power of 1024.
std::optional<std::size_t> size_value(std::string_view text) {
  // Splits the text at the first character that is no digit. "64KiB" becomes 64 and "kib"; the
  // suffix then loses "b" and "i", "k" gives a factor of 1024, and the result is 65536.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  const auto number = whole_number(text.substr(0, digits));
  std::string unit = ascii_lowercase(text.substr(digits));
  // One space may stand between number and suffix. A second one is still there after this line and
  // is refused by the next, so "2 GB" passes and "2  GB" does not.
  if (unit.starts_with(' ')) unit.erase(0, 1);
  if (!number || unit.starts_with(' ')) return std::nullopt;
  // "b" has to go before "i", since "kib" ends in "b". A plain "10B" is left with an empty unit
  // and keeps the factor 1.
  if (unit.ends_with('b')) unit.pop_back();
  if (unit.ends_with('i')) unit.pop_back();
  constexpr std::string_view UNITS = "kmgtpe";
  std::uint64_t factor = 1;
  if (!unit.empty()) {
    // The position in UNITS is the power less one: "g" is at 2, so the factor is 1 shifted by 30.
    // The length is tested too because find would also match a run of letters such as "kmg".
    const std::size_t power = UNITS.find(unit);
    if (unit.size() != 1 || power == std::string_view::npos) {
      return std::nullopt;
    }
    // The largest shift is 60, for "e" at position 5, which still fits 64 bits.
    factor = std::uint64_t{1} << (10 * (power + 1));
  }
  // Divides the limit rather than multiplying first, since the product could wrap round unnoticed.
  // With a 64-bit size_t the quotient for "E" is 15: 15EiB passes and 16EiB is refused.
  if (*number > std::numeric_limits<std::size_t>::max() / factor) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*number * factor);
}

// Seconds as a plain decimal, such as 0, 2 or 0.5: no sign, no space, no
// "nan" or "inf".
std::optional<double> seconds_value(std::string_view text) {
  // Looks at the characters before from_chars sees them, because from_chars for a double would
  // accept "-1", "1e5", "nan" and "inf". What this lets through but is no number, such as "1.2.3",
  // fails below, where parsing stops at the second dot.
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

// --wait-lock's seconds, read alike by every command that takes it.
std::expected<double, CommandLineExit> wait_lock_seconds(
    std::string_view text) {
  // Needs no test for a lower bound: seconds_value accepts no sign, so its result cannot be below
  // 0.
  const auto seconds = seconds_value(text);
  if (!seconds || *seconds > MAX_WAIT_SECONDS) {
    return std::unexpected(
        usage_error("--wait-lock takes seconds from 0 to 86400, not " +
                    quote_for_message(text)));
  }
  return *seconds;
}

// The numeric options, each refused with its name and range when out of it.
std::optional<CommandLineExit> settle_numbers(const CLI::App& app,
                                              Options& options,
                                              std::string_view wait_lock,
                                              std::string_view max_input_size,
                                              std::string_view threads) {
  // Whether the option was given is asked of CLI11, not read from the text: `--wait-lock ""`
  // counts as given and is refused. An option left out leaves its field in Options untouched, so
  // the default there holds.
  if (app.count("--wait-lock") > 0) {
    const auto seconds = wait_lock_seconds(wait_lock);
    if (!seconds) return seconds.error();
    options.wait_lock = *seconds;
  }
  if (app.count("--max-input-size") > 0) {
    const auto size = size_value(max_input_size);
    // size_value takes "0" as a valid size, so zero has to be refused separately; a limit of no
    // bytes would rule out any input that holds something.
    if (!size || *size == 0) {
      return usage_error(
          "--max-input-size takes a size from 1 byte to under 16EiB "
          "(such as 65536, 64KiB or 2GB), not " +
          quote_for_message(max_input_size));
    }
    options.max_input_size = *size;
  }
  if (app.count("--threads") > 0) {
    // Parsed as 64 bits and compared with MAX_THREADS before the cast, so the narrowing to size_t
    // below cannot change the value.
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
  // The first leftover that looks like an option gets the blame. A lone "-" is skipped because it
  // stands for standard input.
  for (const std::string& argument : app.remaining()) {
    if (!argument.starts_with('-') || argument == "-") continue;
    // Cuts a value off, so that "--formt=csv" is compared, and reported, as "--formt". Without "="
    // the whole word is kept.
    const std::string name = argument.substr(0, argument.find('='));
    std::string closest;
    // Only a strictly smaller distance replaces the best one, so a distance of 4 finds nothing
    // and, between equally close names, the option registered first is suggested.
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
  // Reached when the leftovers are plain words, such as a second file after ROWS; CLI11's own
  // message then lists them.
  return error.what();
}

// Closes the help of a run; the history, store and serve commands print their help without it. The
// exit statuses described here are a promise to scripts, so a change of behaviour has to be
// carried over by hand.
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

// `rows` is the positional registered earlier. The exclusion makes CLI11 refuse a run that has
// both sources; a run with neither is caught later by check_rows_or_github, as CLI11 has no rule
// here that demands one of the two.
void add_github_options(CLI::App& app, Options& options, CLI::Option* rows) {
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
  // Has to run after --store is registered, because it looks that option up by name.
  app.add_flag("--quiet", options.quiet,
               "Write nothing to standard error but errors (with --summary: "
               "the summary line too)");
  CLI::Option* missing_ok =
      app.add_flag("--previous-missing-ok", options.previous_missing_ok,
                   "When the --previous file does not exist yet, start from no "
                   "recipients: every one is new");
  // The lookup gives null for an app without --store, and the exclusion is then skipped silently.
  // Registering --store later than this call would therefore lose the rule without any error.
  if (CLI::Option* store = app.get_option_no_throw("--store")) {
    missing_ok->excludes(store);
  }
  // As this flag needs --previous-missing-ok, the later check that the latter comes with
  // --previous covers this one too.
  app.add_flag("--first-run-unchanged", options.first_run_unchanged,
               "With --previous-missing-ok, a run that found no --previous "
               "file does not count as a change for --fail-on-changes")
      ->needs(missing_ok);
}

// The files people have: a spreadsheet's CSV with ';' between cells, an
// export saved in a single-byte encoding.
void add_input_options(CLI::App& app, std::string& delimiter,
                       Options& options) {
  // Read as a string and not as a char, so that the words "tab" and "\t" can be accepted;
  // parse_command_line turns it into a single character after the parse.
  app.add_option("--delimiter", delimiter,
                 "Between the cells of TSV or CSV: one character, or tab "
                 "(default: tab for TSV; for CSV ',', ';' or tab, whichever "
                 "the header line shows)")
      ->type_name("CHAR");
  // Goes straight into Options, but parse_command_line still checks its characters before the name
  // is handed on.
  app.add_option("--encoding", options.encoding,
                 "Encoding of ROWS and of an earlier export given as "
                 "--previous, such as WINDOWS-1252 or ISO-8859-1 (default: "
                 "UTF-8)")
      ->type_name("NAME");
}

// "OWNER/NUMBER" from what `--github` was given: that form, or a project's
// URL as a browser shows it (https://github.com/orgs/OWNER/projects/NUMBER,
// .../users/OWNER/projects/NUMBER, with anything after the number). NUMBER is
// a whole number from 1; OWNER a login (letters, digits, '-', '_', '.').
// Otherwise the usage message.
std::expected<std::string, std::string> github_project(std::string_view text) {
  // Handles a URL by cutting OWNER and NUMBER out of it and calling itself with the short form, so
  // both spellings pass the same checks and give the same result.
  const std::string usage =
      "--github takes OWNER/NUMBER, such as octo-org/5, or the project's URL "
      "(https://github.com/orgs/octo-org/projects/5)";
  std::string_view path = text;
  for (const std::string_view scheme : {"https://", "http://"}) {
    // The host is skipped and not compared with anything; which server is asked depends on
    // --github-endpoint, not on the URL given here.
    if (path.starts_with(scheme)) {
      path.remove_prefix(scheme.size());
      const std::size_t slash = path.find('/');
      // A URL that ends with its host leaves an empty path, which has no owner and so gets the
      // usage message below.
      path = slash == path.npos ? std::string_view() : path.substr(slash + 1);
      for (const std::string_view kind : {"orgs/", "users/"}) {
        if (path.starts_with(kind)) path.remove_prefix(kind.size());
      }
      const std::size_t owner_end = path.find('/');
      if (owner_end == path.npos ||
          !path.substr(owner_end + 1).starts_with("projects/")) {
        return std::unexpected(usage);
      }
      const std::string_view owner = path.substr(0, owner_end);
      // 9 is the length of "projects/" and 1 stands for the slash before it. From
      // "octo-org/projects/5/views/2" this leaves "5/views/2", and the next line cuts it to "5".
      // When none of "/", "?" and "#" follows, the whole rest is the number.
      std::string_view number = path.substr(owner_end + 1 + 9);
      number = number.substr(0, number.find_first_of("/?#"));
      return github_project(std::string(owner) + "/" + std::string(number));
    }
  }
  const std::size_t slash = path.find('/');
  // Demands exactly one slash with something on both sides. The code below relies on this:
  // number.front() needs a number that is not empty, and all_of would accept an empty owner.
  if (slash == 0 || slash == path.npos || slash + 1 == path.size() ||
      path.find('/', slash + 1) != path.npos) {
    return std::unexpected(usage);
  }
  const std::string_view owner = path.substr(0, slash);
  const std::string_view number = path.substr(slash + 1);
  // Limits what can get into the project's name, which later messages may repeat. The ranges are
  // written out instead of using isalnum, whose answer depends on the locale.
  const bool login = std::ranges::all_of(owner, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (!login) {
    return std::unexpected("--github: " + quote_for_message(owner) +
                           " is not a GitHub login (letters, digits and -)");
  }
  // GitHub's project numbers are positive 32-bit integers.
  std::int32_t value = 0;
  // Reading into 32 bits makes from_chars report 2147483648 as out of range. A minus sign is
  // accepted by it, so "-5" is refused by the test for less than 1, and "05" by the test for a
  // leading zero, which keeps one spelling for a project.
  const auto [end, failure] =
      std::from_chars(number.data(), number.data() + number.size(), value);
  if (failure != std::errc() || end != number.data() + number.size() ||
      value < 1 || number.front() == '0') {
    return std::unexpected(
        "--github: the project number must be a whole "
        "number from 1 to 2147483647, not " +
        quote_for_message(number));
  }
  return std::string(owner) + "/" + std::to_string(value);
}

// --github as OWNER/NUMBER, and the endpoint as the API's root: people give
// the URLs they see, a project's page and GitHub's documented GraphQL URL.
std::optional<CommandLineExit> settle_github(Options& options) {
  // Requires options.github to hold a value, as it is dereferenced without a test.
  // check_rows_or_github tests it first, and parse_serve passes an Options it has just filled.
  auto project = github_project(*options.github);
  if (!project) return usage_error(project.error());
  options.github = std::move(*project);
  std::string& endpoint = options.github_endpoint;
  // No URL holds a space or a control character; messages name the
  // endpoint, and one that carried an escape would drive the terminal.
  if (std::ranges::any_of(endpoint, [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
      })) {
    return usage_error(
        "--github-endpoint takes a URL such as https://HOST/api, not " +
        quote_for_message(endpoint));
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  if (endpoint.ends_with("/graphql")) {
    endpoint.resize(endpoint.size() - std::string_view("/graphql").size());
  }
  return std::nullopt;
}

// The texts of --timeout, --deadline and --max-points, checked once parsed.
struct BudgetTexts {
  std::string timeout;
  std::string deadline;
  std::string max_points;
};

// --github must be registered before this call, since get_option throws when it finds no such
// name. Each of the three options is tied to it, so giving one for a run that reads a file is an
// error rather than being ignored.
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
  // Looser than seconds_value: an exponent is allowed, so "1e2" is 100. The range is tested as
  // "not at least" and "not at most" because any comparison with NaN is false; written as "less
  // than" or "greater than", the test would let "nan" through.
  double value = 0;
  const char* end = text.data() + text.size();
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
  // The cast cuts off fractions of a millisecond: 0.25 gives 250 and 1.2345 gives 1234. The
  // callers check the range first, which keeps the value well inside long long.
  const auto milliseconds = [](double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  };
  // The budget's fields change only for options that were given, so what GitHubBudget starts with
  // stays in force for the others.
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
    const auto points = number_within(texts.max_points, 1, 1'000'000);
    // number_within yields a double, so wholeness is tested by a round trip through an integer:
    // 2.5 becomes 2 and differs, while "1e3" is accepted as 1000. Whole numbers up to a million
    // are exact in a double, so the comparison is reliable.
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
  // An empty ROWS is treated like a missing one, so code after this check can count on either a
  // project or a name that is not empty.
  if (!options.github) {
    if (options.rows.empty()) {
      return usage_error("ROWS is required (or --github OWNER/NUMBER)");
    }
    return std::nullopt;
  }
  // Tested here as well as at the end of parse_command_line, because that later test looks at the
  // format, which a GitHub run need not have.
  if (options.id_column) {
    return usage_error(
        "--id-column applies to tsv and csv; GitHub items "
        "carry their node id");
  }
  return settle_github(options);
}

// --- the store's commands ----------------------------------------------------

// "2026-12-20", "2026-12-20T08:30:00Z" or "2026-12-20 08:30:00" (UTC; the
// seconds may be left out), as a point in time.
std::optional<std::chrono::sys_seconds> time_value(std::string_view text) {
  // Time fields start at 0, so a date alone means midnight UTC and a time without seconds means
  // the full minute.
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // sscanf needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char separator = 0;
  int used = 0;
  bool whole = false;
  // Ten characters is the length of a date alone. %n stores how many characters were consumed and
  // is not part of sscanf's count; together with the length it demands every digit, since "%2u"
  // would also be content with one.
  if (copy.size() == 10) {
    whole = std::sscanf(copy.c_str(), "%4d-%2u-%2u%n", &year, &month, &day,
                        &used) == 3 &&
            used == 10;
  } else if (std::sscanf(copy.c_str(), "%4d-%2u-%2u%c%2d:%2d:%2d%n", &year,
                         &month, &day, &separator, &hour, &minute, &second,
                         &used) == 7) {
    // 19 is the length of "2026-12-20T08:30:00" and 16 that of the form without seconds.
    // "2026-12-20T08:30Z" stops the first pattern after six values, matches the second with 16
    // characters used, and leaves "Z". For "2026-12-20T08:30:xx" the rest is ":xx", which is
    // refused.
    const std::string_view rest = text.substr(static_cast<std::size_t>(used));
    whole = used == 19 && (rest.empty() || rest == "Z");
  } else if (std::sscanf(copy.c_str(), "%4d-%2u-%2u%c%2d:%2d%n", &year, &month,
                         &day, &separator, &hour, &minute, &used) == 6) {
    const std::string_view rest = text.substr(static_cast<std::size_t>(used));
    whole = used == 16 && (rest.empty() || rest == "Z");
  }
  // Built even when nothing matched; the zero month and day make ok() false then. For a text that
  // matched, ok() refuses days the calendar lacks, such as 2026-02-30.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(month),
                                         std::chrono::day(day)};
  // The separator was read with %c, which takes any character, so it is checked here; 0 means the
  // form with a date alone. The tests below zero are needed because "%2d" reads "-5" as a number.
  if (!whole || !date.ok() ||
      (separator != 0 && separator != 'T' && separator != ' ') || hour > 23 ||
      minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// --report and --output, as a run has them.
void add_report_options(CLI::App& app, Options& options, std::string& report) {
  // Offers no markdown, unlike a run's --report. `report` must already hold "auto" when this is
  // called, as nothing is written to it if the option is left out.
  app.add_option("--output", options.output,
                 "Where to write the report (default: standard output)")
      ->type_name("FILE");
  app.add_option("--report", report,
                 "auto (text on a terminal, else JSON), json or text")
      ->type_name("FORM")
      ->check(CLI::IsMember({"auto", "json", "text"}, CLI::ignore_case));
}

// Parses with `app`, help and errors as a run's.
std::optional<CommandLineExit> parse_app(CLI::App& app, int argc,
                                         const char* const* argv) {
  // CLI11 reports help as an exception too. CallForHelp and ExtrasError derive from ParseError, so
  // their handlers have to stand before it. An empty result means that the parse succeeded and the
  // caller goes on. A version request has no handler because the apps parsed here set no version
  // flag.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return CommandLineExit{EXIT_OK, app.help()};
  } catch (const CLI::ExtrasError& error) {
    return usage_error(unexpected_arguments(app, error));
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  return std::nullopt;
}

// `history --store FILE [KEY] [--since TIME]`.
std::expected<Options, CommandLineExit> parse_history(int argc,
                                                      const char* const* argv) {
  // The word "history" sits in argv[0] here, where CLI11 expects the program's name, so parsing
  // begins with the word after it.
  Options options{.mode = Mode::History};
  std::string report = "auto";
  std::string since;
  CLI::App app{
      "Shows the changes the store holds, newest first: when, which run, "
      "key, kind, field, old -> new; with KEY, every version of that key.",
      "recipient-ingest history"};
  app.add_option("KEY", options.history_key,
                 "A recipient key: show its versions instead")
      ->type_name("");
  app.add_option("--store", options.store, "The recipients' store")
      ->type_name("FILE")
      ->required();
  app.add_option("--since", since,
                 "Only the changes of runs that ended at or after this time "
                 "(UTC), such as 2026-12-20 or 2026-12-20T08:30:00Z")
      ->type_name("TIME");
  add_report_options(app, options, report);
  if (auto exit = parse_app(app, argc, argv)) return std::unexpected(*exit);
  // Must follow the parse, which fills `since`; an empty value given to --since is refused by
  // time_value and not taken for no limit.
  if (app.count("--since") > 0) {
    options.since = time_value(since);
    if (!options.since) {
      return std::unexpected(
          usage_error("--since takes a UTC time such as 2026-12-20 or "
                      "2026-12-20T08:30:00Z, not " +
                      quote_for_message(since)));
    }
    if (options.history_key) {
      return std::unexpected(
          usage_error("--since applies to the changes, not to KEY's versions"));
    }
  }
  options.report = report_kind(ascii_lowercase(report));
  return options;
}

// `store import SNAPSHOT --store FILE`, `store export --store FILE` and
// `store backup --store FILE TARGET`.
std::expected<Options, CommandLineExit> parse_store(int argc,
                                                    const char* const* argv) {
  // The mode stays open until the parse has shown which subcommand was used. The three subcommands
  // write to the same options.store, which is harmless because one of them runs per command line.
  Options options;
  std::string wait_lock;
  CLI::App app{
      "The recipients' store: start one from a snapshot, write "
      "its current recipients as one, or back it up.",
      "recipient-ingest store"};
  // Exactly one subcommand has to be given. The choice of mode below relies on it: when neither
  // import nor backup was parsed, export is what remains.
  app.require_subcommand(1);
  // SNAPSHOT is stored in options.previous, the field a run fills from --previous, so the code
  // that imports finds its source there.
  CLI::App* import = app.add_subcommand(
      "import", "Start a new store from a snapshot (its first run)");
  import
      ->add_option("SNAPSHOT", options.previous,
                   "A snapshot or document written by this tool, or a JSON "
                   "array of recipients")
      ->type_name("")
      ->required();
  import->add_option("--store", options.store, "The store to create")
      ->type_name("FILE")
      ->required();
  import
      ->add_option("--wait-lock", wait_lock,
                   "Seconds to wait while another run writes the store")
      ->type_name("SECONDS");
  CLI::App* exported = app.add_subcommand(
      "export", "Write the current recipients as a snapshot document");
  exported->add_option("--store", options.store, "The recipients' store")
      ->type_name("FILE")
      ->required();
  exported
      ->add_option("--output", options.output,
                   "Where to write it (default: standard output)")
      ->type_name("FILE");
  CLI::App* backup = app.add_subcommand(
      "backup",
      "Copy the store to a new file, also while a server or a run writes it");
  backup->add_option("--store", options.store, "The recipients' store")
      ->type_name("FILE")
      ->required();
  backup
      ->add_option("TARGET", options.backup_target,
                   "The backup: a new file (an existing one is refused)")
      ->type_name("")
      ->required();
  if (auto exit = parse_app(app, argc, argv)) return std::unexpected(*exit);
  options.mode = import->parsed()   ? Mode::StoreImport
                 : backup->parsed() ? Mode::StoreBackup
                                    : Mode::StoreExport;
  // Asked of the import subcommand, where the option was registered. The outer app has no
  // --wait-lock, and count throws for a name it does not know.
  if (import->count("--wait-lock") > 0) {
    const auto seconds = wait_lock_seconds(wait_lock);
    if (!seconds) return std::unexpected(seconds.error());
    options.wait_lock = *seconds;
  }
  return options;
}

// `serve --github OWNER/NUMBER --store FILE --webhook-secret-file FILE`.
std::expected<Options, CommandLineExit> parse_serve(int argc,
                                                    const char* const* argv) {
  Options options{.mode = Mode::Serve};
  // Texts that need no conversion go straight into options.serve through this reference. The
  // numeric ones stay in the local strings below until they have passed their checks.
  ServeOptions& serve = options.serve;
  std::string gather_delay;
  std::string reconcile;
  std::string timeout;
  std::string wait_lock;
  std::string max_connections;
  CLI::App app{
      "Keeps the store current from the board's webhooks: receives GitHub's "
      "projects_v2_item deliveries (signed with the webhook's secret), "
      "reads the items they name, and applies them as runs; reads the whole "
      "board at start and every --reconcile seconds. Runs until SIGTERM or "
      "SIGINT.",
      "recipient-ingest serve"};
  app.add_option("--github", serve.github,
                 "The organization's project (OWNER/NUMBER, or its URL); "
                 "the token comes from --token-file, GH_TOKEN or "
                 "GITHUB_TOKEN and needs read:project")
      ->type_name("OWNER/NUMBER")
      ->required();
  app.add_option("--github-endpoint", serve.github_endpoint,
                 "GitHub's API (default https://api.github.com)")
      ->type_name("URL");
  app.add_option("--token-file", serve.token_file,
                 "File whose first line is the token (mode 600)")
      ->type_name("FILE");
  app.add_option("--store", serve.store,
                 "The recipients' store (created when missing)")
      ->type_name("FILE")
      ->required();
  app.add_option("--journal", serve.journal,
                 "Where accepted deliveries wait to be read (default: the "
                 "store's name with .deliveries added)")
      ->type_name("FILE");
  app.add_option("--webhook-secret-file", serve.webhook_secret_file,
                 "File holding the webhook's secret (mode 600; one trailing "
                 "line end is dropped)")
      ->type_name("FILE")
      ->required();
  app.add_option("--listen", serve.listen,
                 "The webhook's address, HOST:PORT or [::1]:PORT (default "
                 "127.0.0.1:8080); put a TLS proxy in front")
      ->type_name("ADDRESS");
  app.add_option("--admin-listen", serve.admin_listen,
                 "The address of /changes, /metrics and /healthz (default "
                 "127.0.0.1:8081); keep it private, /changes holds personal "
                 "data")
      ->type_name("ADDRESS");
  // A repeatable option would by default go on taking the words that follow it. With this setting
  // it takes one word per use, so a stray word after a name is reported as unexpected instead of
  // becoming another accepted host.
  app.add_option("--admin-host", serve.admin_hosts,
                 "A Host name the admin address answers besides localhost and "
                 "IP addresses (others get 403, against DNS rebinding); "
                 "repeatable")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("--webhook-path", serve.webhook_path,
                 "The path deliveries are POSTed to (default /webhook)")
      ->type_name("PATH");
  app.add_option("--gather-delay", gather_delay,
                 "Seconds a burst of deliveries gathers into one read "
                 "(default 0.25)")
      ->type_name("SECONDS");
  app.add_option("--reconcile", reconcile,
                 "Seconds between whole reads of the board (default 3600)")
      ->type_name("SECONDS");
  app.add_option("--on-change", serve.on_change,
                 "Run this command with each run's JSON document on standard "
                 "input, one at a time")
      ->type_name("COMMAND");
  app.add_option("--timeout", timeout,
                 "Seconds one request to GitHub may take, and an idle "
                 "client is kept (default 15)")
      ->type_name("SECONDS");
  app.add_option("--wait-lock", wait_lock,
                 "Seconds a run waits while another writes the store "
                 "(default 30)")
      ->type_name("SECONDS");
  app.add_option("--max-connections", max_connections,
                 "Connections the webhook's address holds at once, 1 to "
                 "65536 (default 256)")
      ->type_name("N");
  app.add_flag("--quiet", serve.quiet, "Log errors only");
  if (auto exit = parse_app(app, argc, argv)) return std::unexpected(*exit);

  // The same forms as a run's --github and --github-endpoint.
  Options github{.github = serve.github,
                 .github_endpoint = serve.github_endpoint};
  // settle_github works on a whole Options, so a temporary one carries the two texts there, and
  // the normalized project and endpoint are copied back. From here on serve.github has the form
  // OWNER/NUMBER even if a URL was typed.
  if (auto problem = settle_github(github)) return std::unexpected(*problem);
  serve.github = *github.github;
  serve.github_endpoint = github.github_endpoint;

  const auto seconds_option =
      [&](std::string_view name, const std::string& text, double least,
          double most) -> std::expected<double, CommandLineExit> {
    const auto value = number_within(text, least, most);
    if (!value) {
      // %g prints bounds without needless zeros, such as "0.1 to 600". It keeps six significant
      // digits, so 604800, the largest bound used here, still prints in full; a bound of a million
      // would show as 1e+06.
      char range[64];
      std::snprintf(range, sizeof range, "%g to %g", least, most);
      return std::unexpected(usage_error(std::string(name) +
                                         " takes seconds from " + range +
                                         ", not " + quote_for_message(text)));
    }
    return *value;
  };
  const auto milliseconds = [](double value) {
    return std::chrono::milliseconds(static_cast<long long>(value * 1000));
  };
  // A delay of 0 is within range, unlike for the other durations checked by seconds_option.
  if (app.count("--gather-delay") > 0) {
    auto value = seconds_option("--gather-delay", gather_delay, 0, 60);
    if (!value) return std::unexpected(value.error());
    serve.gather_delay = milliseconds(*value);
  }
  if (app.count("--reconcile") > 0) {
    // The upper bound is seven days in seconds, 604800.
    auto value = seconds_option("--reconcile", reconcile, 1, 7 * 86'400);
    if (!value) return std::unexpected(value.error());
    // Cuts to whole seconds: 1.9 becomes 1. As the lower bound is 1, the cut cannot produce 0.
    serve.reconcile = std::chrono::seconds(static_cast<long long>(*value));
  }
  if (app.count("--timeout") > 0) {
    auto value = seconds_option("--timeout", timeout, 0.1, 600);
    if (!value) return std::unexpected(value.error());
    serve.request_timeout = milliseconds(*value);
  }
  // Uses the reader shared with a run and with store import, so the range from 0 to 86400 is the
  // same in all three.
  if (app.count("--wait-lock") > 0) {
    auto value = wait_lock_seconds(wait_lock);
    if (!value) return std::unexpected(value.error());
    serve.wait_lock = *value;
  }
  if (app.count("--max-connections") > 0) {
    const auto count = whole_number(max_connections);
    if (!count || *count < 1 || *count > 65'536) {
      return std::unexpected(
          usage_error("--max-connections takes a whole number from 1 to "
                      "65536, not " +
                      quote_for_message(max_connections)));
    }
    serve.max_connections = static_cast<std::size_t>(*count);
  }
  // Both addresses are parsed whether they were typed or are defaults, and the parsed form is
  // dropped: the options keep the text. The gain is that a malformed address ends as a usage error
  // before the server is started.
  for (const auto& [name, address] :
       {std::pair{"--listen", &serve.listen},
        std::pair{"--admin-listen", &serve.admin_listen}}) {
    if (auto parsed = parse_listen_address(*address); !parsed) {
      return std::unexpected(
          usage_error(std::string(name) + ": " + parsed.error()));
    }
  }
  // An empty path fails this test too.
  if (!serve.webhook_path.starts_with('/')) {
    return std::unexpected(
        usage_error("--webhook-path takes a path such as /webhook, not " +
                    quote_for_message(serve.webhook_path)));
  }
  return options;
}

// "--name=" with nothing after the "=", in any command: CLI11 would take
// the next word for its value, so that `--output= rows.tsv` writes over the
// rows. Words after "--" are no options.
std::optional<CommandLineExit> empty_value(int argc, const char* const* argv) {
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == "--") break;
    // The first "=" has to be the last character: "--output=" is refused, while "--on-change=a="
    // has the value "a=" and passes. The length test leaves "--=" to CLI11.
    if (word.starts_with("--") && word.size() > 3 &&
        word.find('=') == word.size() - 1) {
      const std::string_view name = word.substr(0, word.size() - 1);
      return usage_error(std::string(name) + " has no value after the =");
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Options, CommandLineExit> parse_command_line(
    int argc, const char* const* argv) {
  // Runs before a command is chosen, so that one call covers the run and the three commands alike,
  // and before CLI11 could take the next word as a value.
  if (auto problem = empty_value(argc, argv)) return std::unexpected(*problem);
  // The store's commands are words before any option; a file of that name
  // is still read as ROWS when given as ./history.
  if (argc > 1 && std::string_view(argv[1]) == "history") {
    // Moving argv by one puts the command word in the place of the program's name, so the
    // command's parser does not see it as an argument.
    return parse_history(argc - 1, argv + 1);
  }
  if (argc > 1 && std::string_view(argv[1]) == "store") {
    return parse_store(argc - 1, argv + 1);
  }
  if (argc > 1 && std::string_view(argv[1]) == "serve") {
    return parse_serve(argc - 1, argv + 1);
  }
  Options options;
  // These strings hold what CLI11 parses until it is checked below. "auto" is set beforehand for
  // the two whose option may be left out and still has to name a choice.
  std::string format;
  std::string previous_format;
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
  // Not marked as required, because --github can take its place. The pointer is kept for that
  // option's exclusion.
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
  // "json" is allowed here but not for --format, as a snapshot can serve as earlier data and not
  // as rows.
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
  // --previous and --write-snapshot have to be registered by now: the first is passed as a
  // pointer, and the second is looked up by name, which throws when it is missing. A store takes
  // over both roles, so combining them would leave two sources for the same data.
  CLI::Option* store =
      app.add_option("--store", options.store,
                     "The recipients' store (SQLite): the previous recipients "
                     "come from it, and the run goes into it once the report "
                     "is out, in place of --previous and --write-snapshot")
          ->type_name("FILE")
          ->excludes(previous)
          ->excludes("--write-snapshot");
  app.add_flag("--init-store", options.init_store,
               "Create the --store file when it does not exist (otherwise a "
               "missing store is an error)")
      ->needs(store);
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
  app.add_option("--wait-lock", wait_lock,
                 "Seconds to wait while another run writes the same snapshot "
                 "or store, 0 to 86400 (default: fail at once)")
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
  // The order of these calls counts: add_scheduling_options looks for --store and
  // add_budget_options for --github, so both names must exist before them.
  add_github_options(app, options, rows);
  add_scheduling_options(app, options);
  std::string delimiter;
  add_input_options(app, delimiter, options);
  app.add_flag("--markdown-values", options.markdown_values,
               "In the Markdown report, show the old and new values of the "
               "edited fields that are not watched, not only their names");
  BudgetTexts budget;
  add_budget_options(app, budget);
  app.footer(FOOTER);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help and version travel on the error side of the result although their status is EXIT_OK: to
    // the caller, an unexpected value means "print this and stop", not that something failed.
    return std::unexpected(CommandLineExit{EXIT_OK, app.help()});
  } catch (const CLI::CallForVersion& version) {
    // For this exception what() is the text given to set_version_flag.
    return std::unexpected(CommandLineExit{EXIT_OK, version.what()});
  } catch (const CLI::ExtrasError& error) {
    return std::unexpected(usage_error(unexpected_arguments(app, error)));
  } catch (const CLI::ParseError& error) {
    return std::unexpected(usage_error(error.what()));
  }
  // The checks from here on run one after another, and the first that fails is the one reported.
  if (auto problem =
          settle_numbers(app, options, wait_lock, max_input_size, threads)) {
    return std::unexpected(*problem);
  }

  // Has to come before the format is settled, since the code there takes a run without --github to
  // have a ROWS that is not empty.
  if (auto problem = check_rows_or_github(options)) {
    return std::unexpected(*problem);
  }
  if (auto problem = check_budget(app, budget, options.github_budget)) {
    return std::unexpected(*problem);
  }
  // An explicit --format wins over the extension: data.csv with --format tsv is read as tsv.
  // Testing for an empty string is enough, because the option's own check refuses an empty value.
  if (!format.empty()) {
    options.format = ascii_lowercase(format);
  } else if (options.github) {
    // A board's items are read through the GitHub source: no format to tell.
  } else if (auto guessed = format_of(options.rows)) {
    options.format = *guessed;
  } else {
    // The GitHub CLI's JSON export is the .json file people most often have.
    const bool json = ascii_lowercase(options.rows).ends_with(".json");
    // Standard input ends up here as well when --format is missing, since "-" has no extension to
    // go by.
    return std::unexpected(usage_error(
        "cannot tell the format of " + display_name(options.rows) +
        " from its name; give --format tsv, csv or jsonl" +
        (json ? "; the JSON of `gh project item-list` cannot be read: read "
                "the project itself with --github OWNER/NUMBER"
              : "")));
  }
  options.report = report_kind(ascii_lowercase(report));
  options.color = color_mode(ascii_lowercase(color));
  if (app.count("--max-removed") > 0) {
    // The bound of 100 applies to percentages alone: "150" is a valid count of recipients, "150%"
    // is refused.
    options.max_removed = removal_limit(max_removed);
    if (!options.max_removed ||
        (options.max_removed->percent && options.max_removed->count > 100)) {
      return std::unexpected(usage_error(
          "--max-removed takes a count or a percentage from 0% to 100% "
          "(such as 50 or 10%), not " +
          quote_for_message(max_removed)));
    }
  }
  // An empty previous_format stands for JSON. That is why an extension format_of does not know,
  // .json among them, is no error here, while for ROWS it is.
  if (options.previous) {
    if (!previous_format.empty()) {
      previous_format = ascii_lowercase(previous_format);
      options.previous_format =
          previous_format == "json" ? "" : previous_format;
    } else {
      options.previous_format = format_of(*options.previous).value_or("");
    }
    // Standard input is not a file that may or may not exist, so the flag would have nothing to
    // act on.
    if (options.previous_missing_ok && *options.previous == "-") {
      return std::unexpected(
          usage_error("--previous-missing-ok needs a --previous file, not -"));
    }
    // Standard input can be read through once, so it cannot serve both. With --github ROWS is
    // empty, and --previous - remains possible.
    if (*options.previous == "-" && options.rows == "-") {
      return std::unexpected(
          usage_error("ROWS and --previous cannot both be - (standard input)"));
    }
  }
  if (app.count("--delimiter") > 0) {
    // The second spelling is a backslash and a "t", two characters as a shell passes them on from
    // '\t'. A real tab character needs no conversion.
    if (delimiter == "tab" || delimiter == "\\t") delimiter = "\t";
    // The size counts bytes, so a character that UTF-8 writes with several bytes is refused, and
    // so is an empty value. Quotes and line breaks already have a meaning in CSV, as they enclose
    // cells and end rows, and could not separate cells as well.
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
    // Letters, digits and the punctuation found in encoding names; spaces, control characters and
    // bytes outside ASCII are left out.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == ':' || c == '+';
  };
  // The test for an empty name is needed beside all_of, which is true for an empty string.
  if (app.count("--encoding") > 0 &&
      (options.encoding.empty() ||
       !std::ranges::all_of(options.encoding, name_character))) {
    return std::unexpected(
        usage_error("--encoding takes the name of an encoding, such as "
                    "WINDOWS-1252, not " +
                    quote_for_message(options.encoding)));
  }
  // --previous-missing-ok is registered without a needs on --previous, so the pairing is enforced
  // here.
  if (options.previous_missing_ok && !options.previous) {
    return std::unexpected(
        usage_error("--previous-missing-ok needs --previous FILE"));
  }
  // Must wait until the format is settled, since "jsonl" may have been guessed from the name of
  // ROWS: rows.ndjson with --id-column is refused as well.
  if (options.id_column && options.format == "jsonl") {
    return std::unexpected(usage_error(
        "--id-column applies to tsv and csv; jsonl rows carry their row_id"));
  }
  return options;
}

}  // namespace service::tools
