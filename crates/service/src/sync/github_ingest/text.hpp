// Text helpers of the ingest: Unicode-aware trimming, ASCII lower-casing and
// the escaped form used in debug texts.
//
// Pure functions over borrowed text; safe from any thread. Bytes that are not
// part of well-formed UTF-8 are never white space, and nothing reads outside
// the view it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace service::sync::github_ingest {

// `text` without its leading and trailing White_Space characters; a view into
// `text`.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// Whether `text` is empty after trimming.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// `byte` with 'A'..'Z' mapped to 'a'..'z'; every other byte unchanged.
[[nodiscard]] constexpr char ascii_lower(char byte) noexcept {
  return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A'))
                                    : byte;
}

// `text` with every byte mapped by `ascii_lower`.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

// Whether `ascii_lowercase(text) == lower`, without building the copy; for
// a `lower` that is lower case already, an ASCII case-insensitive match.
[[nodiscard]] constexpr bool ascii_lowercase_equals(
    std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (ascii_lower(text[at]) != lower[at]) return false;
  }
  return true;
}

// `text` in double quotes with \" \\ \t \r \n \0 escaped, every combining,
// control, format, separator (other than ' '), private-use or unassigned
// character as \u{hex}, and every byte outside well-formed UTF-8 as \xhh.
// Always valid UTF-8, and the escapes can be undone without loss.
[[nodiscard]] std::string quote_debug(std::string_view text);

// `text` quoted and escaped for a message (quote_debug), its first `limit`
// bytes only, followed by "…" when cut.
inline constexpr std::size_t MESSAGE_TEXT_LIMIT = 200;
[[nodiscard]] std::string quote_for_message(
    std::string_view text, std::size_t limit = MESSAGE_TEXT_LIMIT);

}  // namespace service::sync::github_ingest
