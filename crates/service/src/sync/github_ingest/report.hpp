// What one run of the tool reports: the ingest's outcome, and for a person
// reading it, which watched fields changed and which keys several rows share.
// Also its JSON document and its one-line summary.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/duplicate_keys.hpp"
#include "sync/github_ingest/field_changes.hpp"
#include "sync/github_ingest/ingest.hpp"
#include "sync/github_ingest/notices.hpp"
#include "sync/github_ingest/records.hpp"

namespace service::sync::github_ingest {

// A field that change detection does not watch, differing between the last
// records of a key in both runs: an edit that `changes` leaves out, shown so
// that none goes unseen. Lists are compared whole.
struct EditedField {
  std::string key{};
  std::string_view field{};  // a member name of the recipient object, static
  bool list{false};          // product_names or product_shopify_urls
  std::optional<std::string> old_value{};  // the texts, when not a list
  std::optional<std::string> new_value{};
  std::vector<std::string> old_items{};  // the lists, when one
  std::vector<std::string> new_items{};

  friend bool operator==(const EditedField&, const EditedField&) = default;
};

// What reading a GitHub project cost (points by GitHub's published rule,
// what is left as GitHub reported it), and how many of its items the token
// could not see.
struct SourceFigures {
  std::size_t requests{0};
  long long points{0};
  std::optional<long long> left{};  // points left until `reset`
  std::optional<std::chrono::system_clock::time_point> reset{};
  std::size_t hidden_items{0};
};

struct IngestReport {
  IngestOutcome outcome{};
  std::vector<FieldChange> field_changes{};    // by changed key, then field
  std::vector<EditedField> edited_fields{};    // by key bytes, then field
  std::vector<DuplicateKey> duplicate_keys{};  // sorted by key bytes
  std::vector<Notice> notices{};               // in row order, then hints
  std::optional<SourceFigures> source{};       // rows read from GitHub only
  // The changes of several runs handed over at once to a consumer that
  // missed them: rendered as a last member "catch_up": true, with no source.
  bool catch_up{false};
};

// The report of `outcome`, whose changes were computed against `previous`.
// As in change detection, the last record of a key on each side counts.
[[nodiscard]] IngestReport make_report(IngestOutcome outcome,
                                       std::span<const Recipient> previous);

// For every key in both lists, each field outside WATCHED_FIELDS whose value
// differs between its last record in `previous` and its last in `current`
// (recipient_key itself is the match); sorted by key bytes, then in the
// order of the recipient's fields.
[[nodiscard]] std::vector<EditedField> edited_fields(
    std::span<const Recipient> previous, std::span<const Recipient> current);

// The report as one JSON document, "recipients", "warnings", "changes",
// "field_changes" (the watched fields marked "watched": true, then the edited
// ones, "watched": false, whose lists are arrays), "duplicate_keys", "notices",
// one array element a line, handed to `sink` in pieces of about a megabyte. The
// same report always gives the same bytes. Texts are escaped as
// nlohmann::json's dump() escapes valid UTF-8; every input is checked to be
// UTF-8, and bytes are not re-checked.
// With `with_source` and `report.source`, a last member "source" gives the
// figures of the read ({"requests", "points", "left", "reset",
// "hidden_items"}); a snapshot leaves it out, so that the same board keeps
// giving the same bytes.
void render_report(const IngestReport& report,
                   const std::function<void(std::string_view)>& sink,
                   bool with_source = true);

// "3 new, 1 changed, 2 removed, 1 warning".
[[nodiscard]] std::string summary_line(const IngestReport& report);

// "GitHub: 500 requests, 500 points, 4,212 left until 14:05 UTC", and the
// hidden items when there are any.
[[nodiscard]] std::string source_line(const SourceFigures& figures);

// The summary line, and with `report.source` "; " and its source line.
[[nodiscard]] std::string run_summary_line(const IngestReport& report);

}  // namespace service::sync::github_ingest
