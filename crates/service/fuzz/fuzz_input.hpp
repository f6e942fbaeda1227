// What the fuzz targets share: a reader that turns the fuzzer's bytes into
// texts and small numbers, the decoders that build rows and recipients from
// them, and the check that stops a run when a property does not hold.
//
// Every decoder accepts every input: a reader that runs out of bytes yields
// zeros and empty texts, so no input is rejected before it reaches the
// module.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest.hpp"

namespace service::fuzz {

// Ends the run with a report; libFuzzer counts the abort as a finding and
// the replay test as a failure.
[[noreturn]] inline void fail(const char* condition, const char* file,
                              int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line,
               condition);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? void() : ::service::fuzz::fail(#condition, __FILE__, __LINE__))

// Reads the input front to back.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  [[nodiscard]] bool empty() const { return rest_.empty(); }

  // The next byte, or 0 at the end.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
  }

  // A length byte, then that many bytes (fewer at the end). Lengths from 0xf0
  // on take a second byte, so a text may reach 4095 bytes.
  std::string text() {
    std::size_t length = byte();
    if (length >= 0xf0) length = ((length & 0x0f) << 8) | byte();
    return take(length);
  }

  // A text of at most `limit` - 1 bytes, so that texts repeat often.
  std::string short_text(std::uint8_t limit) { return take(byte() % limit); }

 private:
  std::string take(std::size_t length) {
    length = std::min(length, rest_.size());
    std::string result(reinterpret_cast<const char*>(rest_.data()), length);
    rest_ = rest_.subspan(length);
    return result;
  }

  std::span<const std::uint8_t> rest_;
};

// The columns that mapping reads, so that most cells land in one of them.
inline constexpr const auto& KNOWN_COLUMNS =
    sync::github_ingest::MAPPED_COLUMNS;

// Rows until the input ends. A row is its id, a cell count (0 to 15), and per
// cell a selector byte and the cell text. Selectors 0 to 12 name a known
// column; the others read an arbitrary column name first.
inline std::vector<sync::github_ingest::IngestRow> decode_rows(ByteReader& in) {
  std::vector<sync::github_ingest::IngestRow> rows;
  while (!in.empty()) {
    sync::github_ingest::IngestRow& row = rows.emplace_back();
    row.row_id = in.text();
    const int cells = in.byte() % 16;
    for (int i = 0; i < cells; ++i) {
      const std::size_t selector = in.byte() % 16;
      std::string column = selector < KNOWN_COLUMNS.size()
                               ? std::string(KNOWN_COLUMNS[selector])
                               : in.text();
      row.fields.insert_or_assign(std::move(column), in.text());
    }
  }
  return rows;
}

// One recipient with the fields change detection reads. Keys are short so
// that the two lists share keys and repeat them; a flag byte says which
// optional fields are present.
inline sync::github_ingest::Recipient decode_recipient(ByteReader& in,
                                                       std::uint8_t flags) {
  sync::github_ingest::Recipient recipient;
  recipient.recipient_key = in.short_text(4);
  recipient.source_row_id = in.short_text(3);
  if ((flags & 0x02) != 0) recipient.discord_username = in.short_text(3);
  if ((flags & 0x04) != 0) recipient.discord_user_id = in.short_text(3);
  // Unwatched: may differ without the key counting as changed.
  if ((flags & 0x08) != 0) recipient.purpose = in.short_text(3);
  return recipient;
}

}  // namespace service::fuzz
