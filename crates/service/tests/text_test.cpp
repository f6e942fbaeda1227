/*
 * Pins down the text helpers of the ingest: trimming, the blank test, ASCII lower-casing and the
 * debug form of source errors. The larger tests walk a table of named inputs with their exact
 * results, and SCOPED_TRACE puts the case into a failure's output. The tests share no state and
 * can run in any order.
 */
#include "sync/github_ingest/text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "sync/github_ingest/row_source.hpp"

namespace service::sync::github_ingest {
namespace {

using namespace std::string_literals;

TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // Malformed UTF-8 has to come through untouched: a lone \x85 byte is not the character U+0085,
  // whose encoding is the two bytes c2 85. The last case needs the s suffix, because a plain
  // literal would end at its first NUL.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", " \t\n\v\f\r a b \r\n", "a b"},
      {"only white space", " \u3000\u00a0 ", ""},
      {"next line", "\u0085x\u0085", "x"},
      {"inner kept", "a\u2003b", "a\u2003b"},
      {"zero width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"byte order mark is not white space", "\ufeffx", "\ufeffx"},
      {"lone continuation byte", "\x85x\x85", "\x85x\x85"},
      {"truncated sequence at the end", "x \xe2\x80", "x \xe2\x80"},
      {"overlong space", "\xc0\xa0x", "\xc0\xa0x"},
      {"continuation bytes before a space", "x\x80\x80\x80 ", "x\x80\x80\x80"},
      {"nul is not white space", "\0 x \0"s, "\0 x \0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.text), c.trimmed);
    // is_blank has to agree with trim on each input: blank exactly when nothing is left after
    // trimming.
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
  }
}

TEST(Trim, TrimsEveryWhiteSpaceCharacter) {
  const char32_t white_space[] = {
      0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,   0xa0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (const char32_t c : white_space) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    // Encodes the code point by hand as one, two or three bytes of UTF-8, which is enough because
    // the largest value in the list is 0x3000. For example, 0x85 becomes c2 85 and 0x3000 becomes
    // e3 80 80.
    std::string encoded;
    if (c < 0x80) {
      encoded = static_cast<char>(c);
    } else if (c < 0x800) {
      encoded = {static_cast<char>(0xc0 | (c >> 6)),
                 static_cast<char>(0x80 | (c & 0x3f))};
    } else {
      encoded = {static_cast<char>(0xe0 | (c >> 12)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
                 static_cast<char>(0x80 | (c & 0x3f))};
    }
    // The character stands on both sides of the k, so a miss at either end fails the test.
    EXPECT_EQ(trim(encoded + "k" + encoded), "k");
  }
}

TEST(AsciiLowercase, MapsOnlyAsciiLetters) {
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so a range off by one at either end would
  // show. The umlauts stay upper case.
  EXPECT_EQ(ascii_lowercase("HTTPS://GitHub.COM/ÄÖ-Z@["),
            "https://github.com/ÄÖ-z@[");
}

TEST(DebugText, WritesEachErrorAsItsVariant) {
  struct Case {
    const char* name;
    SourceError error;
    std::string text;
  };
  const Case cases[] = {
      {"unauthorized", Unauthorized{}, "Unauthorized"},
      {"not found", NotFound{}, "NotFound"},
      {"plain payload", Transport{"connection reset"},
       "Transport(\"connection reset\")"},
      {"empty payload", Transport{""}, "Transport(\"\")"},
      {"quote and backslash", Transport{"say \"hi\" \\o/"},
       R"(Transport("say \"hi\" \\o/"))"},
      {"control escapes", Transport{"a\tb\rc\nd\0e"s},
       R"(Transport("a\tb\rc\nd\0e"))"},
      {"other controls", Transport{"\x01\x1f\x7f\u0085"},
       R"(Transport("\u{1}\u{1f}\u{7f}\u{85}"))"},
      {"printable text unchanged", Transport{"it's café 日本 🎉 ~"},
       "Transport(\"it's café 日本 🎉 ~\")"},
      {"combining mark", Transport{"e\u0301"}, R"(Transport("e\u{301}"))"},
      {"grapheme extender outside the marks", Transport{"\uff9e"},
       R"(Transport("\u{ff9e}"))"},
      {"spacing mark that does not extend", Transport{"\u0915\u0903"},
       "Transport(\"\u0915\u0903\")"},
      {"format characters", Transport{"\u200b\u200d\ufeff"},
       R"(Transport("\u{200b}\u{200d}\u{feff}"))"},
      {"separators other than space", Transport{"a b\u00a0c\u2028d\u2029"},
       R"(Transport("a b\u{a0}c\u{2028}d\u{2029}"))"},
      {"private use and unassigned", Transport{"\ue000\U0010ffff\u0378"},
       R"(Transport("\u{e000}\u{10ffff}\u{378}"))"},
      {"bytes outside UTF-8", Transport{"x\xff\xc3(\xe2\x80"},
       R"(Transport("x\xff\xc3(\xe2\x80"))"},
      {"encoded surrogate", Transport{"\xed\xa0\x80"},
       R"(Transport("\xed\xa0\x80"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_text(c.error), c.text);
  }
}

TEST(DebugText, IsWhatStreamsAndTestFailuresPrint) {
  const SourceError error = Transport{"bad \"gateway\""};
  std::ostringstream streamed;
  streamed << error;
  // Streaming and GoogleTest's printer are compared with debug_text itself, so this test holds
  // whatever the exact wording is.
  EXPECT_EQ(streamed.str(), debug_text(error));
  EXPECT_EQ(::testing::PrintToString(error), debug_text(error));
  // 29 is 11 for Transport(" plus 16 for the payload plus 2 for the closing quote and bracket.
  EXPECT_EQ(debug_text(Transport{"connection reset"}).size(), 29U);
}

}  // namespace
}  // namespace service::sync::github_ingest
