#include "run.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "exit_status.hpp"
#include "file_row_source.hpp"
#include "github_input.hpp"
#include "input_text.hpp"
#include "output_file.hpp"
#include "previous_recipients.hpp"
#include "report.hpp"
#include "sync/github_ingest.hpp"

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

std::expected<ingest::IngestOutcome, std::string> ingest_file(
    const Options& options, std::span<const ingest::Recipient> previous) {
  FileRowSource source(options.id_column);
  auto outcome = ingest::ingest_recipients(
      source, {.first = options.format, .second = options.rows}, previous);
  if (!outcome) return std::unexpected(describe(outcome.error(), options.rows));
  return std::move(*outcome);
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
  auto results = std::make_unique<Results>();
  std::vector<ingest::Recipient>& previous = results->previous;
  if (options.previous) {
    auto read = read_previous_recipients(*options.previous);
    if (!read) return fail(read.error());
    previous = std::move(*read);
  }

  auto outcome = options.github ? ingest_github_project(options, previous)
                                : ingest_file(options, previous);
  if (!outcome) return fail(outcome.error());

  results->report = make_report(std::move(*outcome), previous);
  const IngestReport& report = results->report;
  delete kept_until_exit;
  kept_until_exit = results.release();
  auto writer = DocumentWriter::open(
      options.output, options.snapshot
                          ? std::optional<std::string_view>(*options.snapshot)
                          : std::nullopt);
  if (!writer) return fail(writer.error());
  try {
    render_report(report,
                  [&](std::string_view bytes) { writer->write(bytes); });
  } catch (const std::exception& error) {
    // Unreachable with checked input; the temporary snapshot is removed.
    return fail(std::string("cannot write the document: ") + error.what());
  }
  if (auto finished = writer->finish(); !finished) {
    return fail(finished.error());
  }
  if (options.summary) {
    std::fprintf(stderr, "%s\n", summary_line(report).c_str());
  }
  const auto& changes = report.outcome.changes;
  const bool changed = !changes.new_recipients.empty() ||
                       !changes.changed_recipients.empty() ||
                       !changes.removed_recipients.empty();
  return options.fail_on_changes && changed ? EXIT_CHANGES : EXIT_OK;
}

}  // namespace service::tools
