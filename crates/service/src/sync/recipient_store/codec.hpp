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

}  // namespace service::sync::recipient_store::detail
