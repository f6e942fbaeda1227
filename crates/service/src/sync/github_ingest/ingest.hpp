// The entry operation of the recipient ingest: fetch, map, compare.
//
// Keeps no state and runs on the caller's thread; concurrent calls are safe
// when the source allows concurrent fetches.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "sync/github_ingest/changes.hpp"
#include "sync/github_ingest/records.hpp"
#include "sync/github_ingest/row_source.hpp"

namespace service::sync::github_ingest {

// Everything one successful ingest produced; owns all of it and refers to
// none of the call's arguments.
struct IngestOutcome {
  std::vector<Recipient> recipients{};    // in the order of their rows
  std::vector<IngestWarning> warnings{};  // one per skipped row, in row order
  RecipientChanges changes{};             // `previous` against `recipients`

  friend bool operator==(const IngestOutcome&, const IngestOutcome&) = default;
};

// Fetches the table named by `key_pair` from `source` with exactly one call,
// maps its rows and compares the recipients with `previous`. A source error is
// returned unchanged, and then nothing else is done.
[[nodiscard]] std::expected<IngestOutcome, SourceError> ingest_recipients(
    RowSource& source, const SourceKeyPair& key_pair,
    std::span<const Recipient> previous);

}  // namespace service::sync::github_ingest
