/*
 * Turns the results of reads and runs into text: a failure message, a run's log line and the
 * document for the change sink. Everything comes from the arguments, so no worker state or lock is
 * needed. The document is built as a report first, completed with notices and figures, and
 * rendered last.
 */
#include "sync/recipient_sync/worker/run_report.hpp"

#include <utility>
#include <variant>

namespace service::sync::recipient_sync::detail {

namespace ingest = sync::github_ingest;
namespace projects = sync::github_projects;
namespace store = sync::recipient_store;

namespace {

ingest::SourceFigures figures_of(const projects::ProjectFetch& fetch) {
  return {.requests = fetch.cost.requests,
          .points = fetch.cost.points,
          .left = fetch.cost.remaining,
          .reset = fetch.cost.reset_at,
          .hidden_items = fetch.hidden_items};
}

std::string run_document(const ingest::IngestReport& report) {
  std::string out;
  // Each piece is copied into `out` inside the callback, so no view is kept after it returns.
  render_report(report, [&](std::string_view bytes) { out += bytes; });
  return out;
}

}  // namespace

std::string source_message(const ingest::SourceError& error,
                           std::string_view project) {
  if (std::holds_alternative<ingest::NotFound>(error)) {
    return "GitHub project " + std::string(project) +
           ": not found, or not visible to this token";
  }
  if (std::holds_alternative<ingest::Unauthorized>(error)) {
    return "GitHub project " + std::string(project) +
           ": the token was refused; it needs the read:project scope";
  }
  // std::get throws on any other alternative, so a new kind of SourceError needs its own branch
  // above.
  return std::get<ingest::Transport>(error).message;
}

std::string count_of(long long n, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular: 0 gives "0 items".
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string run_line(bool whole, const store::RunRecord& run,
                     std::size_t items_read, long long points) {
  // For example "serve: reconciliation, run 7: 1 item read, 0 new, 1 changed, 0 removed; 2 GitHub
  // points".
  return std::string("serve: ") + (whole ? "reconciliation, " : "") + "run " +
         std::to_string(run.id) + ": " +
         count_of(static_cast<long long>(items_read), "item", "items") +
         " read, " + std::to_string(run.new_count) + " new, " +
         std::to_string(run.changed_count) + " changed, " +
         std::to_string(run.removed_count) + " removed; " +
         count_of(points, "GitHub point", "GitHub points");
}

std::string change_document(ingest::IngestOutcome outcome,
                            std::span<const ingest::Recipient> before,
                            std::vector<ingest::Notice> notices,
                            const projects::ProjectFetch& read) {
  ingest::IngestReport report = ingest::make_report(std::move(outcome), before);
  // Notices and figures must be set before rendering, or the document would lack them.
  report.notices = std::move(notices);
  report.source = figures_of(read);
  return run_document(report);
}

}  // namespace service::sync::recipient_sync::detail
