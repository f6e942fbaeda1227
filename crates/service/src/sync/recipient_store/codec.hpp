// How the store writes values that SQLite has no type for: lists of texts,
// the order of the records, and times. Private to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/recipient_store/records.hpp"
#include "sync/time_form.hpp"

namespace service::sync::recipient_store::detail {

// A JSON array of strings, so that sqlite3's json functions can read it.
// Bytes that are not ASCII are kept as they are (a cell that is not UTF-8
// stays byte for byte what it was); controls, quotes and backslashes are
// escaped.
[[nodiscard]] std::string encode_list(std::span<const std::string> items);
// The inverse of encode_list; nothing for any other text.
[[nodiscard]] std::optional<std::vector<std::string>> decode_list(
    std::string_view text);

// A record's fields other than its item and key, as one blob: each optional
// text as a varint of its length + 1 (0: absent) and its bytes, in the order
// of Recipient's fields, then each list as a varint count and its items as
// varint lengths and bytes. Reading it back is one column, not eleven.
[[nodiscard]] std::string pack_fields(const Recipient& record);
// Fills those fields of `record` from `bytes`; false when they are damaged.
[[nodiscard]] bool unpack_fields(std::string_view bytes, Recipient& record);

// Record ids as zigzag varints of the difference from the one before: about
// a byte a record while the order mostly follows the ids.
[[nodiscard]] std::string encode_order(std::span<const std::int64_t> ids);
[[nodiscard]] std::optional<std::vector<std::int64_t>> decode_order(
    std::string_view bytes);

// The store's times in the UTC form with milliseconds,
// "2026-05-04T03:02:01.000Z": sorts as the times do, and SQLite's date
// functions read it.
[[nodiscard]] inline std::string format_time(Time time) {
  return format_utc_millis(time);
}
[[nodiscard]] inline std::optional<Time> parse_time(std::string_view text) {
  return parse_utc_millis(text);
}

// A version read with its runs' times, as both engines' rows hold it: the
// ended run and its time absent while it is current, `read_record()` the
// record of a present one; nothing when a time or the record is damaged.
template <typename ReadRecord>
[[nodiscard]] std::optional<DatedVersion> dated_version(
    std::int64_t began_run, std::optional<std::int64_t> ended_run,
    std::string_view state, std::string_view began_text,
    std::string_view ended_text, const ReadRecord& read_record) {
  const bool ended = ended_run.has_value();
  auto began_at = parse_time(began_text);
  auto ended_at = ended ? parse_time(ended_text) : std::nullopt;
  DatedVersion dated{
      .version = {.began_run = began_run,
                  .ended_run = ended_run,
                  .state = state == "removed" ? VersionState::Removed
                                              : VersionState::Present,
                  .record = std::nullopt},
      .began_at = began_at.value_or(Time{}),
      .ended_at = ended_at};
  if (!began_at || (ended && !ended_at)) return std::nullopt;
  if (dated.version.state == VersionState::Present) {
    dated.version.record = read_record();
    if (!dated.version.record) return std::nullopt;
  }
  return dated;
}

}  // namespace service::sync::recipient_store::detail
