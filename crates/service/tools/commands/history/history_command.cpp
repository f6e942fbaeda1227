/*
 * Declares the history subcommand and turns what CLI11 parsed into the HistoryOptions its mode
 * runs with. Plain texts are bound straight to the options, while those that need checking wait in
 * HistoryTexts until the command is settled. One shared HistoryTexts ties the two stages together:
 * CLI11 writes into it while parsing, and the settle step reads it afterwards, so settling before
 * the parse would see only defaults.
 */
#include "commands/history/history_command.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "cli/option_values.hpp"
#include "files/input_text.hpp"

namespace service::tools {
namespace {

// "2026-12-20", "2026-12-20T08:30:00Z" or "2026-12-20 08:30:00" (UTC; the
// seconds may be left out), as a point in time.
std::optional<std::chrono::sys_seconds> time_value(std::string_view text) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // sscanf needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  char separator = 0;
  int used = 0;
  bool whole = false;
  // %n stores how many characters were read and does not count towards the result, so three fields
  // give 3. Requiring 10 of them enforces full widths: "2026-1-2xx" matches all three fields but
  // stops at 8 and is refused.
  if (copy.size() == 10) {
    whole = std::sscanf(copy.c_str(), "%4d-%2u-%2u%n", &year, &month, &day,
                        &used) == 3 &&
            used == 10;
  } else if (std::sscanf(copy.c_str(), "%4d-%2u-%2u%c%2d:%2d:%2d%n", &year,
                         &month, &day, &separator, &hour, &minute, &second,
                         &used) == 7) {
    const std::string_view rest = text.substr(static_cast<std::size_t>(used));
    // Nineteen characters are the full "2026-12-20T08:30:00"; a shorter count means a field lacked
    // a digit. Only a "Z" may follow, so an offset such as "+01:00" is refused.
    whole = used == 19 && (rest.empty() || rest == "Z");
  } else if (std::sscanf(copy.c_str(), "%4d-%2u-%2u%c%2d:%2d%n", &year, &month,
                         &day, &separator, &hour, &minute, &used) == 6) {
    const std::string_view rest = text.substr(static_cast<std::size_t>(used));
    // Reached when the form with seconds did not match. "2026-12-20T08:30Z" stops that one at the
    // "Z", then matches here with 16 characters read.
    whole = used == 16 && (rest.empty() || rest == "Z");
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(month),
                                         std::chrono::day(day)};
  // ok() refuses days that do not exist, such as 2026-02-30. The separator is still 0 for a date
  // alone, and the lower bounds are needed because %2d also reads "-1".
  if (!whole || !date.ok() ||
      (separator != 0 && separator != 'T' && separator != ' ') || hour > 23 ||
      minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  // A date alone has left the time fields at 0, so it means midnight UTC at the start of that day.
  return std::chrono::sys_days(date) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// What `history` was given, as CLI11 leaves it.
struct HistoryTexts {
  // CLI11 fills some of these members directly, through references taken in add_history_command,
  // so the record must stay at one address until parsing is over.
  HistoryOptions options;
  std::string report = "auto";
  std::string since;
  std::string since_run;
  std::string limit;
};

// --since-run RUN and --limit N, read as texts until here.
std::optional<CommandLineExit> settle_narrowing(const CLI::App& command,
                                                HistoryTexts& texts) {
  HistoryOptions& options = texts.options;
  // Asks whether the option was given, not whether its text is empty: --since-run "" is refused
  // and not taken for an absent option.
  if (command.count("--since-run") > 0) {
    const auto run = whole_number(texts.since_run);
    // Run numbers are signed in the options; without this bound a larger value would turn negative
    // in the cast.
    if (!run || *run > static_cast<std::uint64_t>(INT64_MAX)) {
      return usage_error("--since-run takes a run's number, not " +
                         quote_for_message(texts.since_run));
    }
    options.since_run = static_cast<std::int64_t>(*run);
  }
  if (command.count("--limit") > 0) {
    const auto count = whole_number(texts.limit);
    // Matters only where size_t is narrower than 64 bits, as the cast would then cut the count
    // down.
    if (!count || *count > std::numeric_limits<std::size_t>::max()) {
      return usage_error("--limit takes a count of lines, not " +
                         quote_for_message(texts.limit));
    }
    options.limit = static_cast<std::size_t>(*count);
  }
  return std::nullopt;
}

std::expected<HistoryOptions, CommandLineExit> settle_history(
    const CLI::App& command, HistoryTexts& texts) {
  HistoryOptions& options = texts.options;
  // The first refusal ends the settling, so with several bad options only one is reported,
  // --since-run and --limit before --since.
  if (auto exit = settle_narrowing(command, texts)) {
    return std::unexpected(*exit);
  }
  if (command.count("--since") > 0) {
    options.since = time_value(texts.since);
    if (!options.since) {
      return std::unexpected(
          usage_error("--since takes a UTC time such as 2026-12-20 or "
                      "2026-12-20T08:30:00Z, not " +
                      quote_for_message(texts.since)));
    }
  }
  options.report = report_kind(texts.report);
  // Returns a copy, so the mode's options no longer depend on the shared record.
  return options;
}

}  // namespace

Command add_history_command(CLI::App& app, HistoryMode mode) {
  // Shared because the record has to outlive this function: the options below hold references into
  // it, and the settle function returned at the end keeps it alive.
  auto texts = std::make_shared<HistoryTexts>();
  CLI::App* command = app.add_subcommand(
      "history",
      "Shows the changes the store holds, newest first: when, which run, "
      "key, kind, field, old -> new, with the edits of unwatched fields as "
      "\"edited\"; with KEY alone, every version of that key and when it "
      "began and ended. KEY is found in another case too.");
  command
      ->add_option("KEY", texts->options.key,
                   "A recipient key: show its versions instead (or, narrowed, "
                   "its changes and edits)")
      ->type_name("");
  command->add_option("--store", texts->options.store, "The recipients' store")
      ->type_name("FILE")
      ->required();
  command
      ->add_option(
          "--store-schema", texts->options.store_schema,
          "The schema of a PostgreSQL --store (default recipient_ingest)")
      ->type_name("NAME");
  command
      ->add_option("--since", texts->since,
                   "Only the changes of runs that ended at or after this time "
                   "(UTC), such as 2026-12-20 or 2026-12-20T08:30:00Z")
      ->type_name("TIME");
  command
      ->add_option("--field", texts->options.field,
                   "Only the changes and edits of this field, such as purpose")
      ->type_name("FIELD");
  command
      ->add_option("--since-run", texts->since_run,
                   "Only this run and the later ones")
      ->type_name("RUN");
  command
      ->add_option("--limit", texts->limit,
                   "Only the newest N lines (in JSON, of each list)")
      ->type_name("N");
  command
      ->add_option("--output", texts->options.output,
                   "Where to write the report (default: standard output)")
      ->type_name("FILE");
  // The check leaves out "markdown", which report_kind would accept, and lets through any letter
  // case, which report_kind lowers again.
  command
      ->add_option("--report", texts->report,
                   "auto (text on a terminal, else JSON), json or text")
      ->type_name("FORM")
      ->check(CLI::IsMember({"auto", "json", "text"}, CLI::ignore_case));
  // The subcommand is captured as a plain pointer that the App owns, so the App must still exist
  // when the command is settled.
  return checked_command<HistoryOptions>(
      command, [command, texts] { return settle_history(*command, *texts); },
      std::move(mode));
}

}  // namespace service::tools
