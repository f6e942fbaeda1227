// What the worker tells of a read and a run: GitHub's refusal as one line,
// a run's log line and its JSON document, and the source's figures in it.
// Pure functions; internal to the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sync/github_ingest.hpp"
#include "sync/github_projects.hpp"
#include "sync/recipient_store.hpp"

namespace service::sync::recipient_sync::detail {

// The one-line message of a failed read of `project` ("OWNER/NUMBER").
[[nodiscard]] std::string source_message(
    const sync::github_ingest::SourceError& error, std::string_view project);

// The run's JSON document, as the tool's run writes it.
[[nodiscard]] std::string run_document(
    const sync::github_ingest::IngestReport& report);

// `n` and the noun that counts it: "1 item", "2 items".
[[nodiscard]] std::string count_of(long long n, std::string_view one,
                                   std::string_view many);

// The log line of a run: a batch's, or a whole read's ("reconciliation").
[[nodiscard]] std::string run_line(bool whole,
                                   const sync::recipient_store::RunRecord& run,
                                   std::size_t items_read, long long points);

// A read's cost and hidden items, as a run's document tells them.
[[nodiscard]] sync::github_ingest::SourceFigures figures_of(
    const sync::github_projects::ProjectFetch& fetch);

}  // namespace service::sync::recipient_sync::detail
