// Duplicate keys: recipient keys that several records of one list share, of
// which change detection only counts the last.
//
// A pure function that only reads its input; safe to run concurrently.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::sync::github_ingest {

// A key that more than one record carries.
struct DuplicateKey {
  std::string key{};
  std::vector<std::string> row_ids{};  // their source_row_id, in list order

  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

// Every key of `recipients` that more than one record carries, sorted by
// unsigned byte order of the key. Keys match exactly, as in detect_changes.
[[nodiscard]] std::vector<DuplicateKey> duplicate_keys(
    std::span<const Recipient> recipients);

}  // namespace service::sync::github_ingest
