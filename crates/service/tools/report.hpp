// What one run of the tool reports: the ingest's outcome, and for a person
// reading it, which watched fields changed and which keys several rows share.
// Also its JSON document and its one-line summary.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "notices.hpp"
#include "sync/github_ingest/ingest.hpp"
#include "sync/github_ingest/records.hpp"

namespace service::tools {

// One watched field of a changed recipient whose value differs.
struct FieldChange {
  std::string key{};                       // the changed recipient's key
  std::string_view field{};                // "source_row_id", ...
  std::optional<std::string> old_value{};  // in the previous record
  std::optional<std::string> new_value{};  // in the current record

  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

// A key that more than one row yields.
struct DuplicateKey {
  std::string key{};
  std::vector<std::string> row_ids{};  // in row order

  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

struct IngestReport {
  sync::github_ingest::IngestOutcome outcome{};
  std::vector<FieldChange> field_changes{};    // by changed key, then field
  std::vector<DuplicateKey> duplicate_keys{};  // sorted by key bytes
  std::vector<Notice> notices{};               // in row order, then hints
};

// The report of `outcome`, whose changes were computed against `previous`.
// As in change detection, the last record of a key on each side counts.
[[nodiscard]] IngestReport make_report(
    sync::github_ingest::IngestOutcome outcome,
    std::span<const sync::github_ingest::Recipient> previous);

// The report as one JSON document, "recipients", "warnings", "changes",
// "field_changes", "duplicate_keys", "notices", one array element a line,
// handed to `sink` in pieces of about a megabyte. The same report always gives
// the same bytes. Every text must be UTF-8, as every input is checked to be;
// nlohmann's serializer throws on any other.
void render_report(const IngestReport& report,
                   const std::function<void(std::string_view)>& sink);

// "3 new, 1 changed, 2 removed, 1 warning".
[[nodiscard]] std::string summary_line(const IngestReport& report);

}  // namespace service::tools
