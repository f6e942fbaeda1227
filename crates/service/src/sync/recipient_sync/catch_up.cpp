/*
 * Builds one document that covers all runs after a given one. It rebuilds the recipients as they
 * stood when that run ended, from the current state and the stored versions, then compares that
 * list with the current one. Since only the two end states are compared, a value that changed and
 * changed back in between shows no difference.
 */
#include "sync/recipient_sync/catch_up.hpp"

#include <set>
#include <utility>
#include <vector>

#include "sync/github_ingest.hpp"

namespace service::sync::recipient_sync {

namespace ingest = sync::github_ingest;
namespace store = sync::recipient_store;

std::expected<std::optional<CatchUp>, store::StoreError> catch_up_document(
    store::Store& db, std::int64_t after) {
  auto state = db.read_state();
  if (!state) return std::unexpected(std::move(state.error()));
  // With `after` 7 and a last run of 7 there is nothing to tell; a last run of 8 goes on.
  if (state->last_run <= after) return std::nullopt;
  auto changes = db.changes_since(after);
  if (!changes) return std::unexpected(std::move(changes.error()));
  // A set, so that a key changed in several runs has its versions read and added once.
  std::set<std::string, std::less<>> touched;
  for (const store::Change& change : *changes) touched.insert(change.key);
  // The state run `after` left: untouched keys as they are now, touched
  // ones as their version open at that run had them.
  std::vector<store::Recipient> previous;
  previous.reserve(state->recipients.size());
  for (const store::Recipient& recipient : state->recipients) {
    if (!touched.contains(recipient.recipient_key)) {
      previous.push_back(recipient);
    }
  }
  for (const std::string& key : touched) {
    auto versions = db.versions(key);
    if (!versions) return std::unexpected(std::move(versions.error()));
    for (const store::Version& version : *versions) {
      // A version that began in run 3 and ended in run 6 is open for `after` 5 but not for 6,
      // where its successor counts. A key with no version open then, or one without a record,
      // stays out of `previous`.
      const bool open_then = version.began_run <= after &&
                             (!version.ended_run || *version.ended_run > after);
      if (open_then && version.record) previous.push_back(*version.record);
    }
  }
  ingest::IngestReport report = ingest::make_report(
      {.recipients = state->recipients,
       .warnings = {},
       .changes = ingest::detect_changes(previous, state->recipients)},
      previous);
  report.catch_up = true;
  CatchUp out{.last_run = state->last_run, .document = {}};
  render_report(
      report, [&](std::string_view bytes) { out.document += bytes; }, false);
  return out;
}

}  // namespace service::sync::recipient_sync
