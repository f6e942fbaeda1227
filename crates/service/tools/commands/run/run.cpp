#include "commands/run/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "cli/exit_status.hpp"
#include "files/file_paths.hpp"
#include "files/input_text.hpp"
#include "files/output_file.hpp"
#include "files/snapshot_lock.hpp"
#include "github/github_input.hpp"
#include "readers/previous_recipients.hpp"
#include "readers/row_tables.hpp"
#include "reports/ingest_report.hpp"
#include "reports/text_report.hpp"
#include "store/store_access.hpp"
#include "sync/github_ingest.hpp"
#include "sync/github_ingest/table_mapping.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;

// The message for a failed read of the file at `path`.
std::string describe(const ReadError& error, std::string_view path) {
  switch (error.failure) {
    case ReadFailure::NotFound:
      return display_name(path) + ": no such file";
    case ReadFailure::Unauthorized:
      return display_name(path) + ": not allowed to read the file";
    case ReadFailure::Broken:
      break;
  }
  return error.message;
}

TableReading table_reading(const RunOptions& options, std::size_t input_limit) {
  return {.id_column = options.id_column,
          .input_limit = input_limit,
          .delimiter = options.delimiter,
          .encoding = options.encoding};
}

// The recipients of an earlier export, mapped by the same ingest as ROWS.
std::expected<std::vector<ingest::Recipient>, std::string> read_previous_export(
    const RunOptions& options, std::size_t input_limit) {
  const auto table = read_row_table(options.previous_format, *options.previous,
                                    table_reading(options, input_limit));
  if (!table)
    return std::unexpected(describe(table.error(), *options.previous));
  return ingest::map_table(*table, options.threads).recipients;
}

// Why --max-removed refuses this run, if it does.
std::optional<std::string> removal_refusal(
    const RunOptions& options, const IngestReport& report,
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
std::pair<ReportKind, bool> report_form(const RunOptions& options) {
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
bool summary_is_on_screen(const RunOptions& options, ReportKind kind) {
  return kind != ReportKind::Json && options.output == "-" &&
         ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

// The report on `writer`'s output: the document, or a text or Markdown
// report with the document for the snapshot alone; flushed, not yet renamed
// into place.
std::expected<void, std::string> write_report(const IngestReport& report,
                                              const RunOptions& options,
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
  return writer.flush();
}

// The rows of a run, wherever they came from, and what their read adds.
struct Rows {
  ingest::RowTable table{};
  std::vector<Notice> read_notices{};      // after those on the cells
  std::optional<SourceFigures> figures{};  // what a project's read cost
};

// The rows of the export ROWS.
std::expected<Rows, std::string> read_export(const RunOptions& options,
                                             std::size_t input_limit) {
  auto table = read_row_table(options.format, options.rows,
                              table_reading(options, input_limit));
  if (!table) return std::unexpected(describe(table.error(), options.rows));
  return Rows{.table = std::move(*table)};
}

// The items of the project --github names, as rows. Says on standard error
// how many items the token could not see.
std::expected<Rows, std::string> read_project(const RunOptions& options) {
  auto read =
      read_github_project({.project = *options.github,
                           .endpoint = options.github_endpoint,
                           .token_file = options.token_file,
                           .request_timeout = options.github_budget.timeout,
                           .deadline = options.github_budget.deadline,
                           .max_points = options.github_budget.max_points});
  if (!read) return std::unexpected(std::move(read.error()));
  if (const std::size_t hidden = read->figures.hidden_items;
      hidden > 0 && !options.quiet) {
    std::fprintf(stderr, "%zu item%s hidden from this token\n", hidden,
                 hidden == 1 ? "" : "s");
  }
  Rows rows{.table = std::move(read->table), .figures = read->figures};
  for (const std::string& field : read->unreadable_fields) {
    rows.read_notices.push_back(unreadable_field_notice(field));
  }
  return rows;
}

// The report on `mapped` against `previous`; `notices` are those of the
// rows' cells and read, the hints on the changes follow them.
IngestReport compare_mapped(const RunOptions& options,
                            ingest::MappedRows mapped,
                            std::vector<Notice> notices,
                            std::optional<SourceFigures> figures,
                            std::span<const ingest::Recipient> previous) {
  ingest::RecipientChanges changes =
      ingest::detect_changes(previous, mapped.recipients);
  IngestReport report = make_report({.recipients = std::move(mapped.recipients),
                                     .warnings = std::move(mapped.warnings),
                                     .changes = std::move(changes)},
                                    previous);
  report.notices = std::move(notices);
  std::ranges::move(renamed_login_notices(previous, report.outcome.recipients,
                                          report.outcome.changes),
                    std::back_inserter(report.notices));
  report.source = std::move(figures);
  // GitHub items and JSON Lines rows carry ids of their own; TSV and CSV rows
  // without --id-column are numbered.
  if (!options.github && options.format != "jsonl" && !options.id_column) {
    if (auto hint = row_number_hint(report.field_changes)) {
      report.notices.push_back(std::move(*hint));
    }
  }
  return report;
}

// The report on `rows` against `previous`: the notices on their cells and
// read, the rows mapped on --threads threads, the changes. The table goes
// once it is mapped.
IngestReport compare(const RunOptions& options, Rows rows,
                     std::span<const ingest::Recipient> previous) {
  std::vector<Notice> notices = table_notices(rows.table);
  std::ranges::move(rows.read_notices, std::back_inserter(notices));
  ingest::MappedRows mapped = ingest::map_table(rows.table, options.threads);
  rows.table = ingest::RowTable();
  return compare_mapped(options, std::move(mapped), std::move(notices),
                        std::move(rows.figures), previous);
}

// The same report against another previous state: another run committed to
// the store while this one read its rows.
IngestReport compare_again(const RunOptions& options,
                           const IngestReport& report,
                           std::span<const ingest::Recipient> previous) {
  std::vector<Notice> notices = report.notices;
  std::erase_if(notices, [](const Notice& notice) {
    return notice.kind == NoticeKind::RowNumberIds ||
           notice.kind == NoticeKind::RenamedLogin;
  });
  return compare_mapped(options,
                        {.recipients = report.outcome.recipients,
                         .warnings = report.outcome.warnings},
                        std::move(notices), report.source, previous);
}

// What a run reads and computes.
struct Results {
  std::vector<ingest::Recipient> previous;
  recipient_store::StoreState state;  // with --store, in place of previous
  IngestReport report;
};

// A large run's results are millions of small texts. Freeing them one by one
// just before the process exits only costs time, so the last run's results
// are left for the system to reclaim; this pointer keeps them reachable, so
// leak checkers see nothing lost.
Results* kept_until_exit = nullptr;

}  // namespace

int run(const RunOptions& options) {
  const recipient_store::Time started = store_now();
  // The snapshot's lock is taken before the previous snapshot is read, so
  // that no other run's update falls between.
  std::optional<SnapshotPath> snapshot;
  std::optional<SnapshotLock> lock;
  if (options.snapshot) {
    auto path = snapshot_path(*options.snapshot);
    if (!path) return fail(path.error());
    snapshot = std::move(*path);
    auto taken = SnapshotLock::take(*snapshot, options.wait_lock);
    if (!taken) return fail(taken.error());
    lock.emplace(std::move(*taken));
  }

  const std::size_t limit =
      options.max_input_size.value_or(default_input_limit());
  auto results = std::make_unique<Results>();
  std::span<const ingest::Recipient> previous = results->previous;
  const bool first_run =
      options.previous_missing_ok && previous_is_missing(*options.previous);
  // The store is read without its lock: the rows may take minutes to read,
  // and other writers go on meanwhile. A store to make is made once the rows
  // are read, and removed again if the run fails before its commit.
  std::optional<MadeStore> made;  // ends after the store it removes
  std::optional<recipient_store::Store> store;
  const bool make_store =
      options.store && options.init_store &&
      store_is_missing(*options.store, options.store_schema);
  if (make_store) {
    if (auto checked = check_store_folder(*options.store); !checked) {
      return fail(checked.error());
    }
  } else if (options.store) {
    auto opened =
        open_store(*options.store, options.store_schema, options.init_store);
    if (!opened) return fail(opened.error());
    store.emplace(std::move(*opened));
    auto state = store->read_state();
    if (!state) return fail(state.error().message);
    results->state = std::move(*state);
    previous = results->state.recipients;
  } else if (options.previous && !first_run) {
    auto read = options.previous_format.empty()
                    ? read_previous_recipients(*options.previous, limit)
                    : read_previous_export(options, limit);
    if (!read) return fail(read.error());
    results->previous = std::move(*read);
    previous = results->previous;
  }

  // A file and a board differ only in where the rows come from.
  auto rows =
      options.github ? read_project(options) : read_export(options, limit);
  if (!rows) return fail(rows.error());
  results->report = compare(options, std::move(*rows), previous);
  Results& kept = *results;
  delete kept_until_exit;
  kept_until_exit = results.release();

  // The write lock is held from here to the commit; another run's commit
  // since the read makes this run's changes those against it.
  std::optional<recipient_store::WriteSession> session;
  if (make_store) {
    // Another run may have made it meanwhile; then it is that run's.
    if (store_is_missing(*options.store, options.store_schema)) {
      made.emplace(*options.store, options.store_schema);
    }
    auto opened = open_store(*options.store, options.store_schema, true);
    if (!opened) return fail(opened.error());
    store.emplace(std::move(*opened));
  }
  if (store) {
    auto begun = store->begin_write(kept.state, lock_wait(options.wait_lock));
    if (!begun) return fail(begun.error().message);
    session.emplace(std::move(*begun));
    if (session->moved()) {
      previous = session->base().recipients;
      kept.report = compare_again(options, kept.report, previous);
    }
  }
  const IngestReport& report = kept.report;

  if (auto refusal = removal_refusal(options, report, previous)) {
    return fail(*refusal);
  }
  const auto [kind, color] = report_form(options);
  if (options.summary && !summary_is_on_screen(options, kind)) {
    std::fprintf(stderr, "%s\n", run_summary_line(report).c_str());
  }
  // Applied before the report is written, committed after it is flushed
  // and before it is renamed into place: a store that cannot take the run
  // fails it with nothing written, a report that cannot be written leaves
  // the store as it was, and a failed commit leaves the old report.
  if (session) {
    auto applied = session->apply_whole(
        run_info(started, options.github ? *options.github : options.rows,
                 report),
        report.outcome.recipients,
        run_changes(session->base().last_run, report));
    if (!applied) return fail(applied.error().message);
  }
  auto writer = DocumentWriter::open(options.output, snapshot);
  if (!writer) return fail(writer.error());
  if (auto written = write_report(report, options, kind, color, *writer);
      !written) {
    return fail(written.error());
  }
  if (session) {
    if (auto committed = session->commit(); !committed) {
      return fail(committed.error().message);
    }
    if (made) made->keep();
  }
  if (auto replaced = writer->replace(); !replaced) {
    return fail(replaced.error() +
                (session ? "; the run was committed to the store" : ""));
  }
  const auto& changes = report.outcome.changes;
  const bool changed = !changes.new_recipients.empty() ||
                       !changes.changed_recipients.empty() ||
                       !changes.removed_recipients.empty();
  const bool counts = !(first_run && options.first_run_unchanged);
  return options.fail_on_changes && changed && counts ? EXIT_CHANGES : EXIT_OK;
}

}  // namespace service::tools
