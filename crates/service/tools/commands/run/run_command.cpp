/*
 * Registers the options of a run on a CLI11 app and, once the line is parsed, turns them into a
 * checked RunOptions or a usage error. Values that need no conversion are bound straight to fields
 * of RunOptions, while the others stay as text in a RunTexts record beside it. settle_run then
 * works through that record in a fixed order and stops at the first problem, so later checks may
 * rely on what earlier ones established. Options are added in an order that matters too, because
 * some are tied to others that must already be registered.
 */
#include "commands/run/run_command.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/option_values.hpp"
#include "files/input_text.hpp"
#include "service/version.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::ascii_lowercase;

// At most this many threads map the rows: more than a machine's cores only
// adds threads that wait.
constexpr std::size_t MAX_THREADS = 1024;

// The format named by the extension of `path`, lower-cased.
std::optional<std::string> format_of(std::string_view path) {
  // Only the last dot counts, so rows.csv.gz yields gz and no format. A dot followed by a slash
  // belongs to a folder: exports.d/rows has no extension. Standard input, given as -, has no dot
  // and so no format either.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != path.npos) {
    return std::nullopt;
  }
  const std::string extension = ascii_lowercase(path.substr(dot + 1));
  if (extension == "tsv" || extension == "csv" || extension == "jsonl") {
    return extension;
  }
  // Both extensions map to the one name that the rest of the code compares against, as settle_run
  // does when it refuses --id-column for jsonl.
  if (extension == "ndjson") return std::string("jsonl");
  return std::nullopt;
}

// Expects a lower-cased name; settle_run lowers it first. Anything but the two exact words falls
// to Auto, which is harmless here because the option's own check admits only auto, always and
// never.
ColorMode color_mode(std::string_view name) {
  if (name == "always") return ColorMode::Always;
  if (name == "never") return ColorMode::Never;
  return ColorMode::Auto;
}

// "N" or "P%", N and P decimal.
std::optional<RemovalLimit> removal_limit(std::string_view text) {
  RemovalLimit limit;
  if (text.ends_with('%')) {
    // For 10% the sign is cut off and the flag set, leaving 10 to be parsed as the count; a plain
    // 50 leaves the flag alone.
    limit.percent = true;
    text.remove_suffix(1);
  }
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, limit.count);
  // The whole text must be digits that fit: 10x stops before the end, a number too large for the
  // count gives an error, and a lone % leaves nothing to parse. The upper bound of a percentage is
  // not checked here, so 150% comes back as a value and settle_run has to refuse it.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return limit;
}

void add_github_options(CLI::App& app, RunOptions& options, CLI::Option* rows) {
  // CLI11 refuses a line that gives both this and ROWS. A line that gives neither passes the
  // parser and is caught by check_rows_or_github.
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
void add_scheduling_options(CLI::App& app, RunOptions& options) {
  app.add_flag("--quiet", options.quiet,
               "Write nothing to standard error but errors (with --summary: "
               "the summary line too)");
  // Kept in a variable because two later declarations refer to it: the exclusion of --store and
  // the dependency of --first-run-unchanged.
  CLI::Option* missing_ok =
      app.add_flag("--previous-missing-ok", options.previous_missing_ok,
                   "When the --previous file does not exist yet, start from no "
                   "recipients: every one is new");
  // The lookup gives null when the app has no --store, so the function also works without it. The
  // exclusion is made only if --store was registered before this call, as add_run_options does.
  if (CLI::Option* store = app.get_option_no_throw("--store")) {
    missing_ok->excludes(store);
  }
  app.add_flag("--first-run-unchanged", options.first_run_unchanged,
               "With --previous-missing-ok, a run that found no --previous "
               "file does not count as a change for --fail-on-changes")
      ->needs(missing_ok);
}

// The files people have: a spreadsheet's CSV with ';' between cells, an
// export saved in a single-byte encoding.
void add_input_options(CLI::App& app, std::string& delimiter,
                       RunOptions& options) {
  // Bound to a text rather than to the options, since the word tab must be accepted and the length
  // checked; settle_run stores the resulting character.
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

// The texts of --timeout, --deadline and --max-points, checked once parsed.
struct BudgetTexts {
  std::string timeout;
  std::string deadline;
  std::string max_points;
};

void add_budget_options(CLI::App& app, BudgetTexts& texts) {
  // get_option throws when the name is unknown, so add_github_options must have run on the same
  // app first. Each budget option needs --github, and giving one with a ROWS file is a usage
  // error.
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

// An option given with an empty value is checked as any other, not taken
// for one left out.
std::optional<CommandLineExit> check_budget(const CLI::App& app,
                                            const BudgetTexts& texts,
                                            GitHubBudget& budget) {
  // An option left out does not touch its field, so the default already in the budget stands. The
  // same holds for the two below.
  if (app.count("--timeout") > 0) {
    const auto timeout = seconds_option("--timeout", texts.timeout, 0.1, 600);
    if (!timeout) return timeout.error();
    budget.timeout = *timeout;
  }
  if (app.count("--deadline") > 0) {
    const auto deadline =
        seconds_option("--deadline", texts.deadline, 1, 86'400);
    if (!deadline) return deadline.error();
    budget.deadline = *deadline;
  }
  if (app.count("--max-points") > 0) {
    const auto points = number_within(texts.max_points, 1, 1'000'000);
    // The number is a double, so a fraction has to be caught by a round trip: 2.5 becomes 2 and
    // then 2.0, which differs, while 500 comes back unchanged. The test for a missing value comes
    // first and keeps the cast away from a number that was refused.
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
std::optional<CommandLineExit> check_rows_or_github(RunOptions& options) {
  if (!options.github) {
    // ROWS is not marked as required on the app, since --github can replace it, so its absence
    // shows up here as an empty text. An explicitly empty argument is refused the same way.
    if (options.rows.empty()) {
      return usage_error("ROWS is required (or --github OWNER/NUMBER)");
    }
    return std::nullopt;
  }
  // Reached only with --github, before the format is settled; the similar check at the end of
  // settle_run covers jsonl files.
  if (options.id_column) {
    return usage_error(
        "--id-column applies to tsv and csv; GitHub items "
        "carry their node id");
  }
  return settle_github(*options.github, options.github_endpoint);
}

// What the run's options were given, as CLI11 leaves it: the record, and
// the texts that are checked once parsing is done.
struct RunTexts {
  // CLI11 writes into these members during parsing, so the record must stay at one address until
  // settle_run is done with it.
  RunOptions options;
  // Empty means not given, and the format is then told from the file's extension. The same goes
  // for previous_format.
  std::string format;
  std::string previous_format;
  // This and color are converted whether or not the option was given, so they start with a valid
  // word instead of an empty text.
  std::string report = "auto";
  std::string color = "auto";
  std::string max_removed;
  std::string wait_lock;
  std::string max_input_size;
  std::string threads;
  std::string delimiter;
  BudgetTexts budget;
};

// The numeric options, each refused with its name and range when out of it.
std::optional<CommandLineExit> settle_numbers(const CLI::App& app,
                                              const RunTexts& t,
                                              RunOptions& o) {
  // Presence is asked of the app and not read from the text, so an option given an empty value
  // still reaches its check and is not mistaken for one left out.
  if (app.count("--wait-lock") > 0) {
    const auto seconds = wait_lock_seconds(t.wait_lock);
    if (!seconds) return seconds.error();
    o.wait_lock = *seconds;
  }
  if (app.count("--max-input-size") > 0) {
    const auto size = size_value(t.max_input_size);
    // Zero is tested apart from a failed parse: 0 can be a readable size, but a limit of no bytes
    // would leave nothing to read.
    if (!size || *size == 0) {
      return usage_error(
          "--max-input-size takes a size from 1 byte to under 16EiB "
          "(such as 65536, 64KiB or 2GB), not " +
          quote_for_message(t.max_input_size));
    }
    o.max_input_size = *size;
  }
  if (app.count("--threads") > 0) {
    const auto count = whole_option("--threads", t.threads, 1, MAX_THREADS);
    if (!count) return count.error();
    // The cast cannot lose anything, as the count has just been held to 1 through MAX_THREADS.
    o.threads = static_cast<std::size_t>(*count);
  }
  return std::nullopt;
}

// Resolves and checks what the run's options were given.
std::expected<RunOptions, CommandLineExit> settle_run(const CLI::App& app,
                                                      RunTexts& t) {
  // An alias into the record, so the changes below are made in place and the return at the end
  // copies the finished options out.
  RunOptions& o = t.options;
  if (auto problem = settle_numbers(app, t, o)) {
    return std::unexpected(*problem);
  }

  // Comes before the format is settled: afterwards either --github is set or ROWS is not empty,
  // and the guess from the file name below has a name to work on.
  if (auto problem = check_rows_or_github(o)) {
    return std::unexpected(*problem);
  }
  if (auto problem = check_budget(app, t.budget, o.github_budget)) {
    return std::unexpected(*problem);
  }
  if (!t.format.empty()) {
    // An explicit format wins over the extension. The parser accepts any letter case, so CSV is
    // lowered here to match the lower-case names compared later.
    o.format = ascii_lowercase(t.format);
  } else if (o.github) {
    // A board's items are read through the GitHub source: no format to tell.
  } else if (auto guessed = format_of(o.rows)) {
    o.format = *guessed;
  } else {
    // The GitHub CLI's JSON export is the .json file people most often have.
    const bool json = ascii_lowercase(o.rows).ends_with(".json");
    // A ROWS file whose format cannot be told is an error, whereas a --previous file in the same
    // position is taken for a snapshot further down.
    return std::unexpected(usage_error(
        "cannot tell the format of " + display_name(o.rows) +
        " from its name; give --format tsv, csv or jsonl" +
        (json ? "; the JSON of `gh project item-list` cannot be read: read "
                "the project itself with --github OWNER/NUMBER"
              : "")));
  }
  o.report = report_kind(t.report);
  o.color = color_mode(ascii_lowercase(t.color));
  if (app.count("--max-removed") > 0) {
    // The limit is exceeded only by going above it. With 10% and 50 known recipients,
    // removal_refusal compares removed * 100 with 10 * 50 = 500, so 5 removals pass and 6 are
    // refused. A limit of 0 refuses a run that removes even one.
    o.max_removed = removal_limit(t.max_removed);
    if (!o.max_removed ||
        (o.max_removed->percent && o.max_removed->count > 100)) {
      return std::unexpected(usage_error(
          "--max-removed takes a count or a percentage from 0% to 100% "
          "(such as 50 or 10%), not " +
          quote_for_message(t.max_removed)));
    }
  }
  if (o.previous) {
    if (!t.previous_format.empty()) {
      t.previous_format = ascii_lowercase(t.previous_format);
      // An empty previous_format stands for a snapshot. run() picks the reader by it, and
      // check_files lets --write-snapshot replace the --previous file only when it is empty, so
      // json must not be stored as a name of its own.
      o.previous_format = t.previous_format == "json" ? "" : t.previous_format;
    } else {
      // With no recognised extension, as in last.json or -, the value is empty and the input is
      // read as a snapshot.
      o.previous_format = format_of(*o.previous).value_or("");
    }
    // Standard input has no file that could be missing, so the flag would have no meaning with it.
    if (o.previous_missing_ok && *o.previous == "-") {
      return std::unexpected(
          usage_error("--previous-missing-ok needs a --previous file, not -"));
    }
    // One stream cannot be read twice: whichever input came second would find it already used up.
    if (*o.previous == "-" && o.rows == "-") {
      return std::unexpected(
          usage_error("ROWS and --previous cannot both be - (standard input)"));
    }
  }
  if (app.count("--delimiter") > 0) {
    // Accepts the word tab and also a backslash followed by t, which is what arrives when the
    // shell does not expand the escape.
    if (t.delimiter == "tab" || t.delimiter == "\\t") t.delimiter = "\t";
    // The size is in bytes, so a character that takes several bytes in UTF-8 is refused along with
    // longer texts, and an empty value fails as well. A quote or line break would clash with the
    // marks that delimit cells and rows.
    if (t.delimiter.size() != 1 || t.delimiter == "\"" || t.delimiter == "\n" ||
        t.delimiter == "\r") {
      return std::unexpected(usage_error(
          "--delimiter takes one character other than a quote or a line "
          "break, or tab; not " +
          quote_for_message(t.delimiter)));
    }
    o.delimiter = t.delimiter.front();
  }
  // An empty value would otherwise read as UTF-8, the very thing given
  // --encoding for; and ICU, which ignores what is not a letter or a digit
  // in a name, would take one holding a line break into every message.
  const auto name_character = [](char c) {
    // Explicit ASCII ranges keep the result independent of the locale, and bytes above 127 fall
    // outside them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == ':' || c == '+';
  };
  if (app.count("--encoding") > 0 &&
      (o.encoding.empty() ||
       !std::ranges::all_of(o.encoding, name_character))) {
    return std::unexpected(
        usage_error("--encoding takes the name of an encoding, such as "
                    "WINDOWS-1252, not " +
                    quote_for_message(o.encoding)));
  }
  // run() dereferences the --previous path as soon as this flag is set, so the flag must not get
  // through without one.
  if (o.previous_missing_ok && !o.previous) {
    return std::unexpected(
        usage_error("--previous-missing-ok needs --previous FILE"));
  }
  // Has to wait until the format is settled, because jsonl may come from the extension as well as
  // from --format.
  if (o.id_column && o.format == "jsonl") {
    return std::unexpected(usage_error(
        "--id-column applies to tsv and csv; jsonl rows carry their row_id"));
  }
  return o;
}

}  // namespace

Command add_run_options(CLI::App& app, RunMode mode) {
  // CLI11 keeps references to the bound variables and fills them only when parsing, long after
  // this function returns. The shared record lives on in the closure handed to checked_command
  // below.
  auto texts = std::make_shared<RunTexts>();
  RunTexts& t = *texts;
  RunOptions& o = t.options;
  // The pointer is kept so that --github can exclude this argument.
  CLI::Option* rows =
      app.add_option("ROWS", o.rows,
                     "The exported rows: a .tsv, .csv or .jsonl file, or - "
                     "for standard input")
          ->type_name("");
  // The check compares without regard to case, which is why settle_run lowers the text before
  // using it.
  app.add_option("--format", t.format,
                 "Format of ROWS when its extension does not say it")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"tsv", "csv", "jsonl"}, CLI::ignore_case));
  app.add_option("--id-column", o.id_column,
                 "Column whose cell is a TSV or CSV row's id (default: the "
                 "data row's 1-based number)")
      ->type_name("NAME");
  // Declared ahead of --previous-format and --store, which both refer to it through this pointer.
  CLI::Option* previous =
      app.add_option("--previous", o.previous,
                     "Previously known recipients: a JSON array, a document "
                     "written by this tool, or an earlier export (.tsv, .csv, "
                     ".jsonl)")
          ->type_name("FILE");
  app.add_option("--previous-format", t.previous_format,
                 "Format of --previous when its extension does not say it "
                 "(json for a snapshot)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "tsv", "csv", "jsonl"}, CLI::ignore_case))
      ->needs(previous);
  app.add_option("--output", o.output,
                 "Where to write the report (default: standard output)")
      ->type_name("FILE");
  app.add_option("--write-snapshot", o.snapshot,
                 "Also write the JSON document to this file, atomically, for "
                 "the next run's --previous")
      ->type_name("FILE");
  // The exclusion of --write-snapshot is by name, and CLI11 looks that name up at once, so that
  // option must already be registered. Together the exclusions leave a run one source of previous
  // recipients, and --store never meets a snapshot to write.
  CLI::Option* store =
      app.add_option("--store", o.store,
                     "The recipients' store (a SQLite file, or a PostgreSQL "
                     "postgresql:// or key=value address): the previous "
                     "recipients come from it, and the run goes into it once "
                     "the report "
                     "is out, in place of --previous and --write-snapshot")
          ->type_name("FILE")
          ->excludes(previous)
          ->excludes("--write-snapshot");
  app.add_option(
         "--store-schema", o.store_schema,
         "The schema of a PostgreSQL --store (default recipient_ingest)")
      ->type_name("NAME")
      ->needs(store);
  app.add_flag("--init-store", o.init_store,
               "Create the --store file when it does not exist (otherwise a "
               "missing store is an error)")
      ->needs(store);
  app.add_option("--report", t.report,
                 "auto (text on a terminal, else the JSON document), json, "
                 "text or markdown")
      ->type_name("FORM")
      ->check(CLI::IsMember({"auto", "json", "text", "markdown"},
                            CLI::ignore_case));
  app.add_option("--color", t.color,
                 "Colour the text report: auto (on a terminal, unless "
                 "NO_COLOR is set), always or never")
      ->type_name("WHEN")
      ->check(CLI::IsMember({"auto", "always", "never"}, CLI::ignore_case));
  app.add_option("--max-removed", t.max_removed,
                 "Fail, writing nothing, when more than N recipients, or P "
                 "percent of them, would be removed (default: no limit)")
      ->type_name("N|P%");
  // One wait serves both kinds of lock: run() passes it to SnapshotLock::take for a snapshot and
  // to begin_write for a store.
  app.add_option("--wait-lock", t.wait_lock,
                 "Seconds to wait while another run writes the same snapshot "
                 "or store, 0 to 86400 (default: fail at once)")
      ->type_name("SECONDS");
  app.add_flag("--summary", o.summary,
               "Write one line such as \"3 new, 1 changed, 2 removed, "
               "1 warning\" to standard error");
  app.add_flag("--fail-on-changes", o.fail_on_changes,
               "Exit with status 1 when any recipient is new, changed or "
               "removed");
  // The tool's version is the one it was built with; the library's is the
  // one it runs with.
  app.set_version_flag("--version",
                       "recipient-ingest " + std::string(VERSION) +
                           "\nservice library " +
                           std::string(library_version()),
                       "Print the tool's and the library's version and exit");
  app.add_option("--max-input-size", t.max_input_size,
                 "Refuse ROWS or --previous when it holds more bytes than "
                 "this (suffixes such as KiB, MB, each a power of 1024; "
                 "default: a quarter of the physical memory)")
      ->type_name("SIZE");
  app.add_option("--threads", t.threads,
                 "Threads that map the rows, 1 to " +
                     std::to_string(MAX_THREADS) + " (default: one per core)")
      ->type_name("N");
  // Must follow ROWS, whose pointer it takes, and precede add_budget_options, which looks up
  // --github by name.
  add_github_options(app, o, rows);
  // Placed after --store is registered; called earlier, it would find no such option and leave out
  // the exclusion without an error.
  add_scheduling_options(app, o);
  add_input_options(app, t.delimiter, o);
  app.add_flag("--markdown-values", o.markdown_values,
               "In the Markdown report, show the old and new values of the "
               "edited fields that are not watched, not only their names");
  add_budget_options(app, t.budget);
  // The closure copies the shared pointer but holds app by reference, so app must still exist when
  // the options are settled.
  return checked_command<RunOptions>(
      nullptr, [&app, texts] { return settle_run(app, *texts); },
      std::move(mode));
}

}  // namespace service::tools
