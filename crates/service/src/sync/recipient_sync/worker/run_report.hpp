// What the worker tells of a read and a run: GitHub's refusal as one line,
// a run's log line and its JSON document.
// Pure functions; internal to the library.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest.hpp"
#include "sync/github_projects.hpp"
#include "sync/recipient_store.hpp"

namespace service::sync::recipient_sync::detail {

// The one-line message of a failed read of `project` ("OWNER/NUMBER").
[[nodiscard]] std::string source_message(
    const sync::github_ingest::SourceError& error, std::string_view project);

// A committed run's JSON document, as the tool's run writes it: `outcome`
// against the recipients `before` it, with `notices` and the figures of the
// `read` it came from.
[[nodiscard]] std::string change_document(
    sync::github_ingest::IngestOutcome outcome,
    std::span<const sync::github_ingest::Recipient> before,
    std::vector<sync::github_ingest::Notice> notices,
    const sync::github_projects::ProjectFetch& read);

// `n` and the noun that counts it: "1 item", "2 items".
[[nodiscard]] std::string count_of(long long n, std::string_view one,
                                   std::string_view many);

// The log line of a run: a batch's, or a whole read's ("reconciliation").
[[nodiscard]] std::string run_line(bool whole,
                                   const sync::recipient_store::RunRecord& run,
                                   std::size_t items_read, long long points);

}  // namespace service::sync::recipient_sync::detail
