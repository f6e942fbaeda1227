/*
 * Feeds header rows to missing_key_columns and compares the optional message that comes back. A
 * header with either key column gives nullopt. One with neither gives a sentence that quotes the
 * columns found and names the closest one to each key column, and a huge header must still give a
 * short single line.
 */
#include "readers/key_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::tools {
namespace {

TEST(MissingKeyColumns, NamesNothingWhenEitherKeyColumnIsThere) {
  for (const char* key : {"Title", "github_profile_url"}) {
    SCOPED_TRACE(key);
    const std::vector<std::string> header = {"a", key, "b"};
    EXPECT_EQ(missing_key_columns(header), std::nullopt);
  }
}

TEST(MissingKeyColumns, SuggestsTheClosestColumnIgnoringCaseAndSpaces) {
  const std::vector<std::string> header = {"Status", "TITLE ",
                                           "GitHub Profile URL"};
  EXPECT_EQ(missing_key_columns(header),
            "no column \"Title\" or \"github_profile_url\" in the header, so "
            "no row could give a recipient; columns found: \"Status\", "
            "\"TITLE \", \"GitHub Profile URL\"; closest to \"Title\": "
            "\"TITLE \"; closest to \"github_profile_url\": \"GitHub Profile "
            "URL\"");
}

// Thousands of long names full of control characters still give one short
// line that says how many columns it left out.
TEST(MissingKeyColumns, StaysOneShortLineForAHugeHeader) {
  std::vector<std::string> header(1000, std::string(300, '\x7F'));
  // The first name is 65536 newlines, so a message that copied names raw or whole would fail both
  // the size check and the one-line check below.
  header[0] = std::string(1 << 16, '\n');
  const auto message = missing_key_columns(header);
  ASSERT_TRUE(message.has_value());
  EXPECT_LT(message->size(), 2048u);
  EXPECT_EQ(message->find('\n'), std::string::npos);
  EXPECT_NE(message->find(" more); closest to \"Title\": "), std::string::npos)
      << *message;
}

}  // namespace
}  // namespace service::tools
