// One-line renderings of the ingest's records, so that a failed comparison in
// a test shows every field at once. Pure functions; safe from any thread.
#pragma once

#include <iosfwd>
#include <string>

#include "sync/github_ingest.hpp"

namespace service::sync::github_ingest {

// Every field in declaration order; optional texts quoted or "absent", texts
// escaped as in debug texts.
[[nodiscard]] std::string render(const Recipient& recipient);
[[nodiscard]] std::string render(const IngestWarning& warning);

// GoogleTest prints these records through `render`.
void PrintTo(const Recipient& recipient, std::ostream* out);
void PrintTo(const IngestWarning& warning, std::ostream* out);

}  // namespace service::sync::github_ingest
