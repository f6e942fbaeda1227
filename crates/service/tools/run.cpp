#include "run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "exit_status.hpp"
#include "file_row_source.hpp"
#include "github_input.hpp"
#include "input_text.hpp"
#include "notices.hpp"
#include "output_file.hpp"
#include "previous_recipients.hpp"
#include "report.hpp"
#include "snapshot_lock.hpp"
#include "sync/github_ingest.hpp"
#include "table_mapping.hpp"
#include "text_report.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()),
               message.data());
  return EXIT_INPUT_ERROR;
}

std::string describe(const ingest::SourceError& error, std::string_view path) {
  const std::string name = display_name(path);
  if (std::holds_alternative<ingest::NotFound>(error)) {
    return name + ": no such file";
  }
  if (std::holds_alternative<ingest::Unauthorized>(error)) {
    return name + ": not allowed to read the file";
  }
  return std::get<ingest::Transport>(error).message;
}

TableReading table_reading(const Options& options, std::size_t input_limit) {
  return {.id_column = options.id_column,
          .input_limit = input_limit,
          .delimiter = options.delimiter,
          .encoding = options.encoding};
}

// The recipients of an earlier export, mapped by the same ingest as ROWS.
std::expected<std::vector<ingest::Recipient>, std::string> read_previous_export(
    const Options& options, std::size_t input_limit) {
  const auto table = read_row_table(options.previous_format, *options.previous,
                                    table_reading(options, input_limit));
  if (!table)
    return std::unexpected(describe(table.error(), *options.previous));
  return map_table(*table, options.threads).recipients;
}

// Why --max-removed refuses this run, if it does.
std::optional<std::string> removal_refusal(
    const Options& options, const IngestReport& report,
    std::span<const ingest::Recipient> previous) {
  if (!options.max_removed) return std::nullopt;
  const RemovalLimit limit = *options.max_removed;
  const std::size_t removed = report.outcome.changes.removed_recipients.size();
  std::unordered_set<std::string_view> keys;
  keys.reserve(previous.size());
  for (const ingest::Recipient& recipient : previous) {
    keys.insert(recipient.recipient_key);
  }
  const std::size_t known = keys.size();
  // Above 100% no run can trip the limit; capping keeps the product small.
  const bool over =
      limit.percent
          ? removed * 100 > std::min<std::size_t>(limit.count, 100) * known
          : removed > limit.count;
  if (!over) return std::nullopt;
  return "recipient-ingest: would remove " + std::to_string(removed) + " of " +
         std::to_string(known) + (known == 1 ? " recipient" : " recipients") +
         ", more than " + std::to_string(limit.count) +
         (limit.percent ? "%" : "") + "; nothing was written";
}

bool set_and_not(const char* name, std::string_view off) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && value != off;
}

// Colour unless NO_COLOR says no; then where CLICOLOR_FORCE asks for it, or
// on a terminal that can show it.
bool auto_color(bool terminal) {
  if (set_and_not("NO_COLOR", "")) return false;
  if (set_and_not("CLICOLOR_FORCE", "0")) return true;
  const char* term = std::getenv("TERM");
  return terminal && (term == nullptr || std::string_view(term) != "dumb");
}

// The form and colour that `options` ask for, "auto" settled: a person at a
// terminal gets text, a pipe or a file the document.
std::pair<ReportKind, bool> report_form(const Options& options) {
  const bool terminal = options.output == "-" && ::isatty(STDOUT_FILENO) == 1;
  ReportKind kind = options.report;
  if (kind == ReportKind::Auto) {
    kind = terminal ? ReportKind::Text : ReportKind::Json;
  }
  const bool color =
      kind == ReportKind::Text &&
      (options.color == ColorMode::Always ||
       (options.color == ColorMode::Auto && auto_color(terminal)));
  return {kind, color};
}

// Whether the --previous file is not there at all (a dangling link
// included); any other failure to read it stays an error.
bool previous_is_missing(std::string_view path) {
  struct stat status {};
  return path != "-" && ::stat(std::string(path).c_str(), &status) != 0 &&
         errno == ENOENT;
}

// Whether the report opens with the summary line on the terminal that
// standard error shows too: printing it there as well would show it twice.
bool summary_is_on_screen(const Options& options, ReportKind kind) {
  return kind != ReportKind::Json && options.output == "-" &&
         ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

// The report on `writer`'s output: the document, or a text or Markdown
// report with the document for the snapshot alone.
std::expected<void, std::string> write_report(const IngestReport& report,
                                              const Options& options,
                                              ReportKind kind, bool color,
                                              DocumentWriter& writer) {
  if (kind == ReportKind::Json && report.source && writer.has_snapshot()) {
    // The snapshot describes the recipients, not this run's read.
    render_report(report,
                  [&](std::string_view bytes) { writer.write_output(bytes); });
    render_report(
        report, [&](std::string_view bytes) { writer.write_snapshot(bytes); },
        false);
  } else if (kind == ReportKind::Json) {
    render_report(report, [&](std::string_view bytes) { writer.write(bytes); });
  } else {
    render_report(
        report, [&](std::string_view bytes) { writer.write_snapshot(bytes); },
        false);
    writer.write_output(
        kind == ReportKind::Markdown
            ? render_markdown_report(report, options.markdown_values)
            : render_text_report(report, color));
  }
  return writer.finish();
}

// The snapshot's lock, when there is a snapshot to write: taken before the
// previous snapshot is read, so that no other run's update falls between.
std::expected<std::optional<SnapshotLock>, std::string> lock_snapshot(
    const Options& options) {
  if (!options.snapshot) return std::nullopt;
  auto lock = SnapshotLock::take(*options.snapshot, options.wait_lock);
  if (!lock) return std::unexpected(lock.error());
  return std::optional<SnapshotLock>(std::move(*lock));
}

// The ingest of ROWS over its table, mapped on --threads threads, with the
// notices on its cells. The table goes once it is mapped.
std::expected<NoticedOutcome, std::string> ingest_file(
    const Options& options, std::span<const ingest::Recipient> previous,
    std::size_t input_limit) {
  auto table = read_row_table(options.format, options.rows,
                              table_reading(options, input_limit));
  if (!table) return std::unexpected(describe(table.error(), options.rows));
  NoticedOutcome result{.notices = table_notices(*table)};
  ingest::MappedRows mapped = map_table(*table, options.threads);
  table = ingest::RowTable();
  ingest::RecipientChanges changes =
      ingest::detect_changes(previous, mapped.recipients);
  result.outcome = {.recipients = std::move(mapped.recipients),
                    .warnings = std::move(mapped.warnings),
                    .changes = std::move(changes)};
  return result;
}

// What a run reads and computes.
struct Results {
  std::vector<ingest::Recipient> previous;
  IngestReport report;
};

// A large run's results are millions of small texts. Freeing them one by one
// just before the process exits only costs time, so the last run's results
// are left for the system to reclaim; this pointer keeps them reachable, so
// leak checkers see nothing lost.
Results* kept_until_exit = nullptr;

}  // namespace

int run(const Options& options) {
  const auto lock = lock_snapshot(options);
  if (!lock) return fail(lock.error());
  const std::size_t limit =
      options.max_input_size.value_or(default_input_limit());
  auto results = std::make_unique<Results>();
  std::vector<ingest::Recipient>& previous = results->previous;
  const bool first_run =
      options.previous_missing_ok && previous_is_missing(*options.previous);
  if (options.previous && !first_run) {
    auto read = options.previous_format.empty()
                    ? read_previous_recipients(*options.previous, limit)
                    : read_previous_export(options, limit);
    if (!read) return fail(read.error());
    previous = std::move(*read);
  }

  std::optional<SourceFigures> figures;
  auto outcome = options.github
                     ? ingest_github_project(options, previous, figures)
                     : ingest_file(options, previous, limit);
  if (!outcome) return fail(outcome.error());

  results->report = make_report(std::move(outcome->outcome), previous);
  results->report.notices = std::move(outcome->notices);
  results->report.source = figures;
  // GitHub items and JSON Lines rows carry ids of their own; TSV and CSV rows
  // without --id-column are numbered.
  if (!options.github && options.format != "jsonl" && !options.id_column) {
    if (auto hint = row_number_hint(results->report.field_changes)) {
      results->report.notices.push_back(std::move(*hint));
    }
  }
  const IngestReport& report = results->report;
  delete kept_until_exit;
  kept_until_exit = results.release();
  if (auto refusal = removal_refusal(options, report, previous)) {
    return fail(*refusal);
  }
  const auto [kind, color] = report_form(options);
  if (options.summary && !summary_is_on_screen(options, kind)) {
    std::fprintf(stderr, "%s\n", run_summary_line(report).c_str());
  }
  auto writer = DocumentWriter::open(
      options.output, options.snapshot
                          ? std::optional<std::string_view>(*options.snapshot)
                          : std::nullopt);
  if (!writer) return fail(writer.error());
  if (auto written = write_report(report, options, kind, color, *writer);
      !written) {
    return fail(written.error());
  }
  const auto& changes = report.outcome.changes;
  const bool changed = !changes.new_recipients.empty() ||
                       !changes.changed_recipients.empty() ||
                       !changes.removed_recipients.empty();
  const bool counts = !(first_run && options.first_run_unchanged);
  return options.fail_on_changes && changed && counts ? EXIT_CHANGES : EXIT_OK;
}

}  // namespace service::tools
