// Text helpers of the ingest: Unicode-aware trimming, ASCII lower-casing and
// the escaped form used in debug texts.
//
// Pure functions over borrowed text; safe from any thread. Bytes that are not
// part of well-formed UTF-8 are never white space, and nothing reads outside
// the view it is given.
#pragma once

#include <string>
#include <string_view>

namespace service::sync::github_ingest {

// `text` without its leading and trailing White_Space characters; a view into
// `text`.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// Whether `text` is empty after trimming.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// `text` with 'A'..'Z' mapped to 'a'..'z' and every other byte unchanged.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

// `text` in double quotes with \" \\ \t \r \n \0 escaped, every combining,
// control, format, separator (other than ' '), private-use or unassigned
// character as \u{hex}, and every byte outside well-formed UTF-8 as \xhh.
// Always valid UTF-8, and the escapes can be undone without loss.
[[nodiscard]] std::string quote_debug(std::string_view text);

}  // namespace service::sync::github_ingest
