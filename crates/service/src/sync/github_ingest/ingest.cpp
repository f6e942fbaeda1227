#include "sync/github_ingest/ingest.hpp"

#include <utility>

#include "sync/github_ingest/mapping.hpp"

namespace service::sync::github_ingest {

std::expected<IngestOutcome, SourceError> ingest_recipients(
    RowSource& source, const SourceKeyPair& key_pair,
    std::span<const Recipient> previous) {
  auto rows = source.fetch_rows(key_pair.first, key_pair.second);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // The fetched rows are ours and die with this call, so mapping may move
  // their texts instead of copying them.
  MappedRows mapped = map_rows(std::move(*rows));
  RecipientChanges changes = detect_changes(previous, mapped.recipients);
  return IngestOutcome{
      .recipients = std::move(mapped.recipients),
      .warnings = std::move(mapped.warnings),
      .changes = std::move(changes),
  };
}

}  // namespace service::sync::github_ingest
