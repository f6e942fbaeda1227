// The one UTC time form of GitHub's answers, the store and the reports:
// "2027-01-15T10:00:00Z", and with milliseconds "2027-01-15T10:00:00.250Z".
// Written and read by these functions alone, so that a text written is one
// read back and texts sort as their times do.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace service::sync {

// `when` as "YYYY-MM-DDTHH:MM:SSZ", the part below a second dropped.
[[nodiscard]] std::string format_utc_seconds(
    std::chrono::system_clock::time_point when);

// `when` as "YYYY-MM-DDTHH:MM:SS.mmmZ".
[[nodiscard]] std::string format_utc_millis(
    std::chrono::sys_time<std::chrono::milliseconds> when);

// The time of exactly the form format_utc_seconds writes; nothing else
// (no other separators, signs, spaces or fewer digits; a real date).
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_utc_seconds(
    std::string_view text);

// The time of exactly the form format_utc_millis writes.
[[nodiscard]] std::optional<std::chrono::sys_time<std::chrono::milliseconds>>
parse_utc_millis(std::string_view text);

}  // namespace service::sync
