/*
 * Pins down the two UTC text forms, with and without milliseconds, by writing a known time,
 * reading it back, and offering each parser near misses that it must refuse.
 */
#include "sync/time_form.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace service::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;

TEST(TimeForm, WritesBothFormsAndReadsBackWhatItWrote) {
  const std::chrono::sys_time<milliseconds> when =
      sys_days(std::chrono::year(2027) / 1 / 5) + std::chrono::hours(9) +
      std::chrono::minutes(3) + std::chrono::seconds(7) + milliseconds(25);
  // The 25 milliseconds are padded to three digits; `.25` would mean 250.
  EXPECT_EQ(format_utc_millis(when), "2027-01-05T09:03:07.025Z");
  // The seconds form drops what is below a second, never rounds it up.
  EXPECT_EQ(format_utc_seconds(when + milliseconds(974)),
            "2027-01-05T09:03:07Z");
  EXPECT_EQ(parse_utc_millis("2027-01-05T09:03:07.025Z"), when);
  // The text carries no milliseconds, so the expected value is `when` without its 25.
  EXPECT_EQ(parse_utc_seconds("2027-01-05T09:03:07Z"),
            std::chrono::floor<std::chrono::seconds>(when));
  // Before 1970, a second is still floored: 1969-12-31T23:59:59.500Z.
  EXPECT_EQ(format_utc_millis(
                std::chrono::sys_time<milliseconds>(milliseconds(-500))),
            "1969-12-31T23:59:59.500Z");
}

TEST(TimeForm, RefusesEveryOtherForm) {
  struct Case {
    std::string_view text;
    // Picks the parser. A text valid in one form must still fail in the other, so the table holds
    // a well-formed example of each under the wrong parser.
    bool millis;
  };
  // The signed entries, `+027` and `.-25`, have the right length, so only a check that every
  // position holds a digit refuses them. February 30, hour 24, minute 60 and second 60 have the
  // right shape but are out of range.
  const Case cases[] = {
      {"2027-01-05T09:03:07", false},      {"2027-01-05 09:03:07Z", false},
      {"2027-1-05T09:03:07Z", false},      {"+027-01-05T09:03:07Z", false},
      {"2027-02-30T09:03:07Z", false},     {"2027-01-05T24:00:00Z", false},
      {"2027-01-05T09:60:00Z", false},     {"2027-01-05T09:03:60Z", false},
      {"2027-01-05T09:03:07.025Z", false}, {"2027-01-05T09:03:07Z", true},
      {"2027-01-05T09:03:07.-25Z", true},  {"2027-01-05T09:03:07,025Z", true},
      {"2027-01-05T09:03:07.025z", true},  {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.millis ? " (millis)" : ""));
    if (c.millis) {
      EXPECT_FALSE(parse_utc_millis(c.text));
    } else {
      EXPECT_FALSE(parse_utc_seconds(c.text));
    }
  }
}

}  // namespace
}  // namespace service::sync
