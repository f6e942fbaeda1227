/*
 * Runs each sample text through json_string and append_json_string and holds both to the same
 * exact bytes.
 */
#include "sync/json_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace service::sync {
namespace {

// The store's lists hold these bytes; a change of form would change them.
TEST(JsonString, EscapesQuotesBackslashesAndControlsAndKeepsOtherBytes) {
  struct Case {
    std::string_view name;
    // An owning string, so that the NUL case keeps its one byte; a plain C string would end there.
    std::string text;
    std::string_view json;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "Ada Lovelace", R"("Ada Lovelace")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"NUL", std::string(1, '\0'), R"("\u0000")"},
      {"no short forms", "\b\t\n\f\r", R"("\u0008\u0009\u000a\u000c\u000d")"},
      {"lower-case hex", "\x1b\x1f", R"("\u001b\u001f")"},
      {"DEL and UTF-8 as they are", "\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
      {"bytes that are not UTF-8 as they are", "\xff\xc3", "\"\xff\xc3\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_string(row.text), row.json);
    // Starting from "[" shows that the append form adds after what the buffer holds instead of
    // replacing it.
    std::string out = "[";
    append_json_string(out, row.text);
    EXPECT_EQ(out, "[" + std::string(row.json));
  }
}

}  // namespace
}  // namespace service::sync
