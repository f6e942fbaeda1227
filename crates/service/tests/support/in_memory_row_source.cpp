/*
 * Serves rows from a hash map keyed by a pair of strings: with_rows fills it, fetch_rows reads it.
 * Both search with views, so owned key strings are built only when a new key is inserted. The
 * remaining operations touch no state. The map has no lock, so filling must end before threads
 * share the source.
 */
#include "support/in_memory_row_source.hpp"

#include <functional>

namespace service::sync::github_ingest {

// Must agree with TableKeyEqual: keys of equal text need equal hashes, or lookups miss stored
// rows. A collision costs only time, since equality compares the text.
std::size_t InMemoryRowSource::TableKeyHash::operator()(
    std::pair<std::string_view, std::string_view> key) const noexcept {
  const std::size_t first = std::hash<std::string_view>{}(key.first);
  const std::size_t second = std::hash<std::string_view>{}(key.second);
  // Order matters: ("p", "v") and ("v", "p") are different tables.
  return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

std::expected<std::vector<IngestRow>, SourceError>
InMemoryRowSource::fetch_rows(std::string_view first, std::string_view second) {
  const auto found =
      tables.find(std::pair<std::string_view, std::string_view>(first, second));
  // A key stored with an empty list is still found and yields an empty vector, not NotFound.
  if (found == tables.end()) return std::unexpected(NotFound{});
  return found->second;
}

std::expected<std::optional<std::string>, SourceError>
InMemoryRowSource::extra_operation_1(std::string_view, std::string_view) {
  return std::nullopt;
}

std::expected<void, SourceError> InMemoryRowSource::extra_operation_2(
    std::string_view, std::string_view, std::string_view, std::string_view) {
  return {};
}

std::expected<std::vector<std::string>, SourceError>
InMemoryRowSource::extra_operation_3(std::string_view, std::string_view) {
  return std::vector<std::string>{};
}

std::expected<void, SourceError> InMemoryRowSource::extra_operation_4(
    std::string_view, std::string_view, std::string_view, std::string_view) {
  return {};
}

std::expected<std::string, SourceError> InMemoryRowSource::extra_operation_5(
    std::string_view, std::string_view) {
  return std::string{};
}

InMemoryRowSource with_rows(InMemoryRowSource source, std::string_view first,
                            std::string_view second,
                            std::vector<IngestRow> rows) {
  const auto found = source.tables.find(
      std::pair<std::string_view, std::string_view>(first, second));
  // emplace leaves an existing entry unchanged, so replacing needs this branch: storing r1 and
  // then r2 under ("p", "v") leaves only r2.
  if (found != source.tables.end()) {
    found->second = std::move(rows);
  } else {
    // Copies both views into owned strings, so the caller's text need not outlive the call.
    source.tables.emplace(InMemoryRowSource::TableKey(first, second),
                          std::move(rows));
  }
  // Returning the by-value parameter moves it, which the move-only class requires.
  return source;
}

}  // namespace service::sync::github_ingest
