/*
 * Checks that purpose_color_hex gives a colour for an exact name and DEFAULT_PURPOSE_COLOR for the
 * near misses tried here.
 */
#include "sync/github_ingest/palette.hpp"

#include <gtest/gtest.h>

namespace service::sync::github_ingest {
namespace {

TEST(PurposeColorHex, ExactNamesGiveTheirColors) {
  struct Case {
    std::string_view name;
    std::string_view color;
  };
  const Case cases[] = {
      {"BLUE", "#4a7cff"},   {"GREEN", "#4caf50"}, {"YELLOW", "#f0c030"},
      {"ORANGE", "#f0a030"}, {"RED", "#e05050"},   {"PINK", "#e060a0"},
      {"PURPLE", "#9060e0"}, {"GRAY", "#8a92a8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(purpose_color_hex(c.name), c.color);
  }
}

// "BLU" and "BLUEE" rule out a match on a prefix in either direction.
TEST(PurposeColorHex, AnythingElseIsWhite) {
  const std::string_view names[] = {"blue", "Blue",  " BLUE", "BLUE ", "",
                                    "GREY", "WHITE", "BLACK", "BLU",   "BLUEE"};
  for (const std::string_view name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(purpose_color_hex(name), DEFAULT_PURPOSE_COLOR);
  }
  // The explicit length keeps the NUL in the view; built from the pointer alone, it would end at
  // "RED" and match.
  EXPECT_EQ(purpose_color_hex(std::string_view("RED\0", 4)),
            DEFAULT_PURPOSE_COLOR);
  EXPECT_EQ(DEFAULT_PURPOSE_COLOR, "#ffffff");
}

}  // namespace
}  // namespace service::sync::github_ingest
