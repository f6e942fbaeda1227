#include "run.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "exit_status.hpp"
#include "file_row_source.hpp"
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
  const std::string name = path == "-" ? "<stdin>" : std::string(path);
  if (std::holds_alternative<ingest::NotFound>(error)) {
    return name + ": no such file";
  }
  if (std::holds_alternative<ingest::Unauthorized>(error)) {
    return name + ": not allowed to read the file";
  }
  return std::get<ingest::Transport>(error).message;
}

}  // namespace

int run(const Options& options) {
  // The process ends right after a run, and the system takes its memory back
  // at once, far faster than freeing millions of texts one by one: the big
  // results are let go without being destroyed.
  auto previous_owner = std::make_unique<std::vector<ingest::Recipient>>();
  auto report_owner = std::make_unique<IngestReport>();
  struct Release {
    std::unique_ptr<std::vector<ingest::Recipient>>& previous;
    std::unique_ptr<IngestReport>& report;
    ~Release() {
      (void)previous.release();
      (void)report.release();
    }
  } release{previous_owner, report_owner};
  std::vector<ingest::Recipient>& previous = *previous_owner;
  if (options.previous) {
    auto read = read_previous_recipients(*options.previous);
    if (!read) return fail(read.error());
    previous = std::move(*read);
  }

  FileRowSource source(options.id_column);
  auto outcome = ingest::ingest_recipients(
      source, {.first = options.format, .second = options.rows}, previous);
  if (!outcome) return fail(describe(outcome.error(), options.rows));

  IngestReport& report = *report_owner;
  report = make_report(std::move(*outcome), previous);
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
