/*
 * Converts UTC times to and from one fixed-width text, with or without milliseconds. The four
 * public functions are thin wrappers: both writers go through format and both readers through
 * parse, with a flag choosing the width, so the two widths share one layout and one set of checks.
 * Nothing is kept between calls, and text that does not fit comes back as nullopt.
 */
#include "sync/time_form.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>

namespace service::sync {
namespace {

using std::chrono::milliseconds;

std::string format(std::chrono::sys_time<milliseconds> when, bool millis) {
  // Floor rather than truncation keeps the time of day non-negative before 1970: 1 ms before the
  // epoch becomes day -1 and 23:59:59.999.
  const auto days = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{when - days};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
                static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = text;
  if (millis) {
    // Reuses the buffer, which is possible because out already holds its own copy of the date and
    // time.
    std::snprintf(text, sizeof text, ".%03d",
                  static_cast<int>(clock.subseconds().count()));
    out += text;
  }
  out += 'Z';
  return out;
}

std::optional<std::chrono::sys_time<milliseconds>> parse(std::string_view text,
                                                         bool millis) {
  const std::size_t size = millis ? 24 : 20;
  // The length is compared first, and the short circuit keeps every index after it within the
  // text, empty input included.
  if (text.size() != size || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      (millis && text[19] != '.') || text[size - 1] != 'Z') {
    return std::nullopt;
  }
  // Digits only: from_chars would take a sign, and "-01" milliseconds
  // would read as a time that writes otherwise.
  const auto number = [&](std::size_t from, std::size_t count,
                          int& value) -> bool {
    const char* first = text.data() + from;
    if (!std::all_of(first, first + count,
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // At most four digits reach this call, so the value always fits an int.
    const auto [end, error] = std::from_chars(first, first + count, value);
    return error == std::errc() && end == first + count;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) ||
      !number(11, 2, hour) || !number(14, 2, minute) ||
      !number(17, 2, second) || (millis && !number(20, 3, milli))) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
      std::chrono::day(static_cast<unsigned>(day))};
  // Must come before the conversion to sys_days, which needs a real date: 2027-02-30 is turned
  // away here. So is second 60, which would otherwise roll over into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second) +
         milliseconds(milli);
}

}  // namespace

std::string format_utc_seconds(std::chrono::system_clock::time_point when) {
  // Rounds towards the past, so half a second before the epoch is written as 23:59:59 of the day
  // before.
  return format(std::chrono::floor<std::chrono::seconds>(when), false);
}

std::string format_utc_millis(std::chrono::sys_time<milliseconds> when) {
  return format(when, true);
}

std::optional<std::chrono::sys_seconds> parse_utc_seconds(
    std::string_view text) {
  const auto parsed = parse(text, false);
  if (!parsed) return std::nullopt;
  // Drops nothing, since milli stays 0 without the flag; it only narrows the type.
  return std::chrono::floor<std::chrono::seconds>(*parsed);
}

std::optional<std::chrono::sys_time<milliseconds>> parse_utc_millis(
    std::string_view text) {
  return parse(text, true);
}

}  // namespace service::sync
