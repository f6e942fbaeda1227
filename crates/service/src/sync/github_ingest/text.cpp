#include "sync/github_ingest/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace service::sync::github_ingest {
namespace {

// ASCII answers come from a table filled by ICU once, so the common case
// costs one load and ICU stays the only source of the property.
const std::array<bool, 128>& ascii_white_space() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> result{};
    for (UChar32 c = 0; c < 128; ++c) {
      result[static_cast<std::size_t>(c)] = u_isUWhiteSpace(c) != 0;
    }
    return result;
  }();
  return table;
}

// The code point of the well-formed UTF-8 sequence that starts at `pos`, and
// its length; a negative code point when the bytes there are ill-formed, with
// the length covering the ill-formed bytes.
struct Decoded {
  UChar32 code_point;
  std::size_t length;
};

Decoded decode_at(std::string_view text, std::size_t pos) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t next = pos;
  UChar32 c = 0;
  U8_NEXT(bytes, next, text.size(), c);
  return {c, next - pos};
}

bool is_white_space(UChar32 c) noexcept {
  if (c < 0) return false;
  if (c < 128) return ascii_white_space()[static_cast<std::size_t>(c)];
  return u_isUWhiteSpace(c) != 0;
}

// Length of the White_Space character that ends `text`, or 0.
std::size_t trailing_white_space(std::string_view text) noexcept {
  const std::size_t end = text.size();
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return ascii_white_space()[last] ? 1 : 0;
  // Step back over at most three continuation bytes to the lead byte; the
  // sequence counts only if it is well-formed and ends exactly at `end`.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Decoded decoded = decode_at(text, start);
  if (start + decoded.length != end || !is_white_space(decoded.code_point)) {
    return 0;
  }
  return decoded.length;
}

// Whether a character is written as \u{...} in debug text.
bool needs_code_point_escape(UChar32 c) noexcept {
  if (c == ' ') return false;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

void append_code_point_escape(std::string& out, UChar32 c) {
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) {
    out += HEX_DIGITS[static_cast<std::size_t>((c >> shift) & 0xF)];
  }
  out += '}';
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += HEX_DIGITS[byte >> 4];
  out += HEX_DIGITS[byte & 0xF];
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded decoded = decode_at(text, begin);
    if (!is_white_space(decoded.code_point)) break;
    begin += decoded.length;
  }
  text.remove_prefix(begin);
  while (!text.empty()) {
    const std::size_t length = trailing_white_space(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

std::string ascii_lowercase(std::string_view text) {
  std::string result(text);
  for (char& byte : result) byte = ascii_lower(byte);
  return result;
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char byte = text[pos];
    switch (byte) {
      case '"':
        out += "\\\"";
        ++pos;
        continue;
      case '\\':
        out += "\\\\";
        ++pos;
        continue;
      case '\t':
        out += "\\t";
        ++pos;
        continue;
      case '\r':
        out += "\\r";
        ++pos;
        continue;
      case '\n':
        out += "\\n";
        ++pos;
        continue;
      case '\0':
        out += "\\0";
        ++pos;
        continue;
      default:
        break;
    }
    const Decoded decoded = decode_at(text, pos);
    if (decoded.code_point < 0) {
      for (std::size_t i = 0; i < decoded.length; ++i) {
        append_byte_escape(out, static_cast<unsigned char>(text[pos + i]));
      }
    } else if (needs_code_point_escape(decoded.code_point)) {
      append_code_point_escape(out, decoded.code_point);
    } else {
      out.append(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  out += '"';
  return out;
}

std::string quote_for_message(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return quote_debug(text);
  }
  // Cut before a continuation byte, so that no character is split.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return quote_debug(text.substr(0, cut)) + "…";
}

}  // namespace service::sync::github_ingest
