// The inverse of the debug text's quoting, for checking it: turns the text
// between the quotes back into the bytes it stands for. Test code only; the
// module never parses its debug texts.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::fuzz {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    UChar32 c = 0;
    U8_NEXT(bytes, pos, text.size(), c);
    if (c < 0) return false;
  }
  return true;
}

namespace detail {

inline std::optional<std::uint32_t> hex_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  std::uint32_t value = 0;
  for (const char digit : digits) {
    std::uint32_t nibble = 0;
    if (digit >= '0' && digit <= '9') {
      nibble = static_cast<std::uint32_t>(digit - '0');
    } else if (digit >= 'a' && digit <= 'f') {
      nibble = static_cast<std::uint32_t>(digit - 'a' + 10);
    } else {
      return std::nullopt;  // the quoting writes lower-case hex only
    }
    value = (value << 4) | nibble;
  }
  return value;
}

inline void append_utf8(std::string& out, std::uint32_t c) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace detail

// The bytes that `quoted` (a debug text's quoted string, quotes included)
// stands for; nothing when it is not a quoted string the quoting could have
// written: a bare quote or backslash inside, an unknown escape, a \u{...}
// escape with leading zeros or outside the code points.
inline std::optional<std::string> unquote_debug(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return std::nullopt;
  }
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const char byte = body[pos];
    if (byte == '"') return std::nullopt;
    if (byte != '\\') {
      out += byte;
      ++pos;
      continue;
    }
    if (pos + 1 == body.size()) return std::nullopt;
    const char kind = body[pos + 1];
    pos += 2;
    switch (kind) {
      case '"':
      case '\\':
        out += kind;
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        if (body.size() - pos < 2) return std::nullopt;
        const auto value = detail::hex_value(body.substr(pos, 2));
        if (!value) return std::nullopt;
        out += static_cast<char>(static_cast<unsigned char>(*value));
        pos += 2;
        break;
      }
      case 'u': {
        const std::size_t close = body.find('}', pos);
        if (body.substr(pos, 1) != "{" || close == std::string_view::npos) {
          return std::nullopt;
        }
        const std::string_view digits = body.substr(pos + 1, close - pos - 1);
        const auto value = detail::hex_value(digits);
        if (!value || (digits.size() > 1 && digits.front() == '0') ||
            *value > 0x10ffff || (*value >= 0xd800 && *value <= 0xdfff)) {
          return std::nullopt;
        }
        detail::append_utf8(out, *value);
        pos = close + 1;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace service::fuzz
