// Inputs that a remote table could hand over and no well-behaved caller
// would: bytes that are not UTF-8, NUL bytes, huge cells, huge rows, many
// rows of one key. None may crash the mapping or lose or invent data.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/in_memory_row_source.hpp"
#include "support/rows.hpp"
#include "sync/github_ingest.hpp"

namespace service::sync::github_ingest {
namespace {

using namespace std::string_literals;

constexpr std::size_t MIB = std::size_t{1} << 20;

// The one recipient a row maps to; fails the test when it gives a warning.
Recipient map_one(const IngestRow& row) {
  // The span views the caller's row in place, so the single row goes through the same entry point
  // as a whole table without being copied into a vector.
  const MappedRows mapped = map_rows(std::span(&row, 1));
  EXPECT_TRUE(mapped.warnings.empty());
  // This is a plain check with ADD_FAILURE because the ASSERT macros return without a value and so
  // can't be used in a function that returns a Recipient. The empty Recipient returned here lets
  // the caller's own expectations run on; the test has already failed by then.
  if (mapped.recipients.size() != 1) {
    ADD_FAILURE() << "expected one recipient, got " << mapped.recipients.size();
    return {};
  }
  return mapped.recipients.front();
}

// The key a row maps to, or nothing when it gives its one warning instead.
std::optional<std::string> key_of(const IngestRow& row) {
  const MappedRows mapped = map_rows(std::span(&row, 1));
  // The sum catches both ways a row could go wrong: 0 means it vanished without a word, 2 means it
  // gave a recipient and a warning as well.
  EXPECT_EQ(mapped.recipients.size() + mapped.warnings.size(), 1u);
  if (!mapped.recipients.empty())
    return mapped.recipients.front().recipient_key;
  return std::nullopt;
}

// The cells are std::string, not const char*, so that the cases written with the s suffix keep
// their NUL bytes. An empty key optional means that the row must give a warning.
struct KeyCase {
  const char* name;
  std::string url;    // the github_profile_url cell
  std::string title;  // the Title cell
  std::optional<std::string> key;
};

TEST(HostileInput, KeysFromMalformedUrlsAndTitles) {
  const KeyCase cases[] = {
      // Bytes outside UTF-8 are kept and never count as white space.
      {"invalid bytes in the user name", "https://github.com/\xff\xfeUser", "",
       "\xff\xfeuser"},
      {"invalid byte in the host", "https://github\xff.com/user", "Fallback",
       "Fallback"},
      {"lone continuation byte title", "", "\x80", "\x80"},
      {"truncated two-byte title", "", " \xc3 ", "\xc3"},
      {"lone 0xa0 is not a no-break space", "", "\xa0", "\xa0"},
      {"no-break space title is blank", "", "\xc2\xa0", std::nullopt},
      {"truncated ideographic space stays", "", "x\xe3\x80", "x\xe3\x80"},
      {"ideographic space is trimmed", "", "x\xe3\x80\x80", "x"},
      {"overlong space stays", "", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"surrogate half stays", "", "\xed\xa0\x80", "\xed\xa0\x80"},
      {"continuation run before a space", "", "\x80\x80\x80\x80\xe3\x80\x80",
       "\x80\x80\x80\x80"},
      // NUL is an ordinary byte: nothing stops at it.
      {"NUL inside the user name", "https://github.com/a\0B"s, "", "a\0b"s},
      {"NUL inside the title", "", "a\0b"s, "a\0b"s},
      {"NUL before the marker", "\0github.com/x"s, "", "x"},
      {"NUL-only title", "", "\0"s, "\0"s},
      // URLs made of slashes and the marker give the host name.
      {"marker alone", "github.com/", "", "github.com"},
      {"marker upper-case", "GITHUB.COM//", "", "github.com"},
      {"slashes around the marker", "////github.com////", "", "github.com"},
      {"scheme, marker and slashes", "https://github.com///", "", "github.com"},
      {"marker twice", "github.com/github.com/", "", "github.com"},
      {"many slashes",
       std::string(1000, '/') + "github.com" + std::string(1000, '/'), "",
       "github.com"},
      {"host without the slash", "github.com", "", std::nullopt},
      {"slashes only", "/////", "Fallback", "Fallback"},
      {"marker split by a slash", "github./com/", "", std::nullopt},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> cells;
    // An empty string in the table leaves the column out of the row, so these cases test absent
    // cells. Cells that are present but empty are covered by
    // EmptyPreviousKeyIsNotMatchedByKeylessRows.
    if (!c.url.empty()) cells.emplace_back(column::GITHUB_PROFILE_URL, c.url);
    if (!c.title.empty()) cells.emplace_back(column::TITLE, c.title);
    EXPECT_EQ(key_of(make_row("r", cells)), c.key);
  }
}

// The same bytes travel as row id, as username and as purpose, and the id is followed down both
// paths: the row with a title must carry it into a recipient, the row with an empty title into a
// warning.
TEST(HostileInput, RowIdsAndCopiedCellsKeepTheirBytes) {
  const std::string ids[] = {"\xff\xfe", "\0"s, "a\0b"s, "\xed\xa0\x80", ""};
  for (const std::string& id : ids) {
    SCOPED_TRACE(testing::PrintToString(id));
    const IngestRow with_key =
        make_row(id, {{std::string(column::TITLE), "k"},
                      {std::string(column::DISCORD_USERNAME), id},
                      {std::string(column::PURPOSE), id}});
    const IngestRow without_key =
        make_row(id, {{std::string(column::TITLE), ""}});
    const std::vector<IngestRow> rows = {with_key, without_key};
    const MappedRows mapped = map_rows(rows);
    // These two must be ASSERTs, because the lines below index element 0 of both lists.
    ASSERT_EQ(mapped.recipients.size(), 1u);
    ASSERT_EQ(mapped.warnings.size(), 1u);
    EXPECT_EQ(mapped.recipients[0].source_row_id, id);
    EXPECT_EQ(mapped.recipients[0].discord_username, id);
    // The empty id makes the purpose blank, the others do not.
    EXPECT_EQ(mapped.recipients[0].purpose,
              id.empty() ? std::nullopt : std::optional(id));
    EXPECT_EQ(mapped.warnings[0].row_id, id);
    EXPECT_EQ(mapped.warnings[0].message, MISSING_KEY_MESSAGE);
  }
}

TEST(HostileInput, ListAndColourCells) {
  struct ListCase {
    const char* name;
    std::string cell;
    std::vector<std::string> parts;
  };
  // A cell is split at commas, each piece is trimmed, and pieces left empty are dropped. The first
  // case splits into "a", "\xff", a no-break space between spaces, and "\x80 "; the third trims to
  // nothing and disappears, the fourth loses its space, so three parts remain. A NUL is not white
  // space, so a piece holding just a NUL stays.
  const ListCase lists[] = {
      {"invalid bytes kept as parts",
       "a,\xff, \xc2\xa0 ,\x80 ",
       {"a", "\xff", "\x80"}},
      {"NUL parts are not empty", "\0,a\0 , \0 "s, {"\0"s, "a\0"s, "\0"s}},
      {"truncated space is a part", ",\xe3\x80,", {"\xe3\x80"}},
      {"commas and white space only", ", ,\t,\xe3\x80\x80,\xc2\x85,", {}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.name);
    const IngestRow row =
        make_row("r", {{std::string(column::TITLE), "k"},
                       {std::string(column::PRODUCT_NAMES), c.cell},
                       {std::string(column::PRODUCT_SHOPIFY_URLS), c.cell}});
    // The one cell fills both list columns, so the two must split alike. The title is there to
    // give the row a key, and map_one also makes sure that odd list bytes cause no warning.
    const Recipient recipient = map_one(row);
    EXPECT_EQ(recipient.product_names, c.parts);
    EXPECT_EQ(recipient.product_shopify_urls, c.parts);
  }

  // A colour must match as a whole, with its length. A comparison that stopped at the first NUL
  // would take "BLUE\0" for BLUE. The s suffix is needed on each literal with a NUL, as the string
  // would otherwise end there.
  const std::string not_in_palette[] = {"BLUE\0"s, "\0BLUE"s, "BLUE\xff",
                                        "\xff",    "\0"s,     "B\0LUE"s};
  for (const std::string& cell : not_in_palette) {
    SCOPED_TRACE(testing::PrintToString(cell));
    const IngestRow row =
        make_row("r", {{std::string(column::TITLE), "k"},
                       {std::string(column::PURPOSE_COLOR), cell}});
    EXPECT_EQ(map_one(row).purpose_color, DEFAULT_PURPOSE_COLOR);
  }
}

// Each cell is made only when its case runs, so that no more than one huge
// text is alive at a time besides the copies that mapping makes.
TEST(HostileInput, SixteenMebibyteCells) {
  // Both members are plain function pointers, which the lambdas convert to because they capture
  // nothing. The check returns void, which is what allows ASSERT_EQ inside it.
  struct LargeCase {
    const char* name;
    std::string_view column;
    std::string (*cell)();
    void (*check)(const MappedRows&);
  };
  const LargeCase cases[] = {
      {"title of letters between spaces", column::TITLE,
       [] { return "  " + std::string(16 * MIB, 'x') + "  "; },
       [](const MappedRows& m) {
         ASSERT_EQ(m.recipients.size(), 1u);
         EXPECT_EQ(m.recipients[0].recipient_key, std::string(16 * MIB, 'x'));
       }},
      {"title of spaces", column::TITLE,
       [] { return std::string(16 * MIB, ' '); },
       [](const MappedRows& m) { EXPECT_EQ(m.warnings.size(), 1u); }},
      {"title of NUL bytes", column::TITLE,
       [] { return std::string(16 * MIB, '\0'); },
       [](const MappedRows& m) {
         // The size alone is compared here: a NUL is not trimmed, so all 16 MiB must survive as
         // the key, unlike the title of spaces above, which gives a warning.
         ASSERT_EQ(m.recipients.size(), 1u);
         EXPECT_EQ(m.recipients[0].recipient_key.size(), 16 * MIB);
       }},
      {"url of the marker and slashes", column::GITHUB_PROFILE_URL,
       [] { return "github.com/" + std::string(16 * MIB, '/'); },
       [](const MappedRows& m) {
         ASSERT_EQ(m.recipients.size(), 1u);
         EXPECT_EQ(m.recipients[0].recipient_key, "github.com");
       }},
      {"url of slashes without the marker", column::GITHUB_PROFILE_URL,
       [] { return std::string(16 * MIB, '/'); },
       [](const MappedRows& m) { EXPECT_EQ(m.warnings.size(), 1u); }},
      {"url with a huge user name", column::GITHUB_PROFILE_URL,
       [] { return "https://github.com/" + std::string(16 * MIB, 'U'); },
       [](const MappedRows& m) {
         ASSERT_EQ(m.recipients.size(), 1u);
         EXPECT_EQ(m.recipients[0].recipient_key, std::string(16 * MIB, 'u'));
       }},
      {"list of commas", column::PRODUCT_NAMES,
       [] { return std::string(16 * MIB, ','); },
       [](const MappedRows& m) {
         ASSERT_EQ(m.recipients.size(), 1u);
         EXPECT_TRUE(m.recipients[0].product_names.empty());
       }},
      {"list of a million parts", column::PRODUCT_NAMES,
       [] {
         std::string cell;
         cell.reserve(16 * MIB);
         while (cell.size() < 16 * MIB) cell += " fifteen bytes,";
         return cell;
       },
       [](const MappedRows& m) {
         ASSERT_EQ(m.recipients.size(), 1u);
         const auto& parts = m.recipients[0].product_names;
         // This is 16 MiB divided by 15 and rounded up, since the loop stops at the first size
         // that reaches the limit: 16,777,216 / 15 gives 1,118,482 parts. The text ends in a
         // comma, and the empty piece after it must not be counted.
         EXPECT_EQ(parts.size(), (16 * MIB + 14) / 15);
         EXPECT_EQ(parts.back(), "fifteen bytes");
       }},
      {"purpose of no-break spaces", column::PURPOSE,
       [] {
         std::string cell;
         cell.reserve(16 * MIB);
         while (cell.size() < 16 * MIB) cell += "\xc2\xa0";
         return cell;
       },
       [](const MappedRows& m) {
         ASSERT_EQ(m.recipients.size(), 1u);
         // Each no-break space takes two bytes, so trimming has to recognise the pair as one
         // character millions of times over and end with no purpose at all, not with an empty one.
         EXPECT_EQ(m.recipients[0].purpose, std::nullopt);
       }},
      {"colour of invalid bytes", column::PURPOSE_COLOR,
       [] { return std::string(16 * MIB, '\xff'); },
       [](const MappedRows& m) {
         ASSERT_EQ(m.recipients.size(), 1u);
         EXPECT_EQ(m.recipients[0].purpose_color, DEFAULT_PURPOSE_COLOR);
       }},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Key columns stand alone; every other cell gets a title for its key.
    const bool key_column =
        c.column == column::TITLE || c.column == column::GITHUB_PROFILE_URL;
    std::vector<IngestRow> rows;
    rows.push_back(make_row("big", {{std::string(c.column), c.cell()}}));
    // Without this title the row would give a warning and no recipient, and the checks of the
    // other columns would fail on the recipient count.
    if (!key_column) rows[0].fields.emplace(column::TITLE, "k");
    // Each check runs twice, on rows that are kept and on rows that are given away. The call with
    // std::move must come last, since the rows may be emptied by it.
    c.check(map_rows(rows));
    c.check(map_rows(std::move(rows)));
  }

  // Debug text of a huge payload: every NUL becomes two characters.
  const std::string text =
      debug_text(Transport{.message = std::string(16 * MIB, '\0')});
  // Each NUL is written as two characters, so 16 MiB become 32 MiB, plus the 13 characters of the
  // frame: the name, two parentheses and two quotes.
  EXPECT_EQ(text.size(), 32 * MIB + std::string_view("Transport(\"\")").size());
}

TEST(HostileInput, TenThousandUnknownColumnsChangeNothing) {
  // The row has no Title, so a near miss wrongly accepted as Title would have no real cell to
  // compete with. The other known columns are filled so that a change to any of them shows in the
  // comparison.
  const IngestRow known = make_row(
      "r",
      {{std::string(column::GITHUB_PROFILE_URL), "https://github.com/Octo"},
       {std::string(column::DISCORD_USERNAME), "octo"},
       {std::string(column::PURPOSE), "p"},
       {std::string(column::PURPOSE_COLOR), "RED"},
       {std::string(column::PRODUCT_NAMES), "a, b"}});
  IngestRow crowded = known;
  // Near misses of the known names among them: case, spaces, NUL, prefixes.
  const std::string near_misses[] = {"title",
                                     "Title ",
                                     " Title",
                                     "Title\0"s,
                                     "purpose_color",
                                     "Purpose_Color",
                                     "github_profile_url\0"s,
                                     "discord_username ",
                                     "product_name",
                                     ""};
  for (const std::string& name : near_misses) {
    // The value is a usable profile URL with another user name, so a near miss read as the profile
    // column could show up as the key "intruder".
    crowded.fields.emplace(name, "https://github.com/intruder");
  }
  // The condition counts fields, not rounds, so the near misses already added are part of the
  // 10,000 extra columns.
  for (int i = 0; crowded.fields.size() < known.fields.size() + 10'000; ++i) {
    crowded.fields.emplace("column " + std::to_string(i), "GREEN");
  }
  const std::vector<IngestRow> rows = {crowded};
  const std::vector<IngestRow> plain = {known};
  // The whole results are compared, warnings included, so unknown columns may not even be
  // reported.
  EXPECT_EQ(map_rows(rows), map_rows(plain));
  EXPECT_EQ(map_one(crowded).recipient_key, "octo");
}

// Recipients known from before, against 100 000 rows that all give the key
// "octocat": the URLs differ in case and trailing slashes only, and row i
// has the id "i".
TEST(HostileInput, HundredThousandRowsOfOneKey) {
  constexpr int ROWS = 100'000;
  std::vector<IngestRow> rows;
  rows.reserve(ROWS);
  for (int i = 0; i < ROWS; ++i) {
    std::string url = i % 2 == 0 ? "https://github.com/octocat"
                                 : "HTTPS://GITHUB.COM/OctoCat";
    url.append(static_cast<std::size_t>(i % 3), '/');
    rows.push_back(make_row(std::to_string(i),
                            {{std::string(column::GITHUB_PROFILE_URL), url}}));
  }
  auto source = with_rows(InMemoryRowSource{}, "p", "v", std::move(rows));

  struct ChangeCase {
    const char* name;
    std::vector<Recipient> previous;
    RecipientChanges changes;
  };
  const std::string last_id = std::to_string(ROWS - 1);
  // When a key occurs more than once, its last record stands for it on both sides. The current one
  // is therefore row 99999: known with that id, nothing has changed; known with id "0", the key
  // counts as changed. In the last case the later previous record has id "0", so the result is a
  // change; if the first record counted, there would be none. However many rows share the key, it
  // is listed once.
  const ChangeCase cases[] = {
      {"nothing known", {}, {.new_recipients = {"octocat"}}},
      {"known as the last row",
       {{.source_row_id = last_id, .recipient_key = "octocat"}},
       {}},
      {"known as the first row",
       {{.source_row_id = "0", .recipient_key = "octocat"}},
       {.changed_recipients = {"octocat"}}},
      {"known twice, the last record counts",
       {{.source_row_id = last_id, .recipient_key = "octocat"},
        {.source_row_id = "0", .recipient_key = "octocat"}},
       {.changed_recipients = {"octocat"}}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = ingest_recipients(source, {"p", "v"}, c.previous);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->warnings.empty());
    ASSERT_EQ(outcome->recipients.size(), static_cast<std::size_t>(ROWS));
    for (int i = 0; i < ROWS; ++i) {
      const Recipient& recipient =
          outcome->recipients[static_cast<std::size_t>(i)];
      // A plain comparison with FAIL stops at the first wrong recipient. An EXPECT in this loop
      // could print up to 100,000 failures.
      if (recipient.recipient_key != "octocat" ||
          recipient.source_row_id != std::to_string(i)) {
        FAIL() << "recipient " << i << " is " << recipient.source_row_id << " "
               << recipient.recipient_key;
      }
    }
    EXPECT_EQ(outcome->changes, c.changes);
  }
}

TEST(HostileInput, HostileKeysInChangeDetection) {
  struct KeyListCase {
    const char* name;
    std::vector<std::string> previous;
    std::vector<std::string> current;
    RecipientChanges changes;
  };
  // The expected lists are sorted and free of duplicates whatever the input order. Bytes compare
  // as unsigned values, so "\x80" comes after "z"; as signed values it would come before "A".
  // Length counts too: "a" sorts before "a\0", and that before "a\x01".
  const KeyListCase cases[] = {
      {"empty key removed first",
       {"b", "", "a"},
       {"a"},
       {.removed_recipients = {"", "b"}}},
      {"empty key twice", {"", ""}, {}, {.removed_recipients = {""}}},
      {"empty key kept", {""}, {""}, {}},
      {"bytes above 0x7f sort last",
       {},
       {"\xff", "\x80", "z", "\xc3\xa9", "A"},
       {.new_recipients = {"A", "z", "\x80", "\xc3\xa9", "\xff"}}},
      {"NUL sorts after the prefix and before other bytes",
       {},
       {"a\0"s, "a", "a\x01", "\0"s},
       {.new_recipients = {"\0"s, "a", "a\0"s, "a\x01"}}},
      {"keys that differ in a NUL only",
       {"a\0b"s},
       {"a\0c"s},
       {.new_recipients = {"a\0c"s}, .removed_recipients = {"a\0b"s}}},
  };
  // Only the key is set. All other fields are equal by default, so a key present on both sides
  // can't be taken for a changed recipient.
  const auto recipients = [](const std::vector<std::string>& keys) {
    std::vector<Recipient> result;
    for (const std::string& key : keys)
      result.push_back({.recipient_key = key});
    return result;
  };
  for (const KeyListCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_changes(recipients(c.previous), recipients(c.current)),
              c.changes);
  }
}

// A previous recipient with the empty key meets rows that give no key: the
// rows become warnings, not recipients with the empty key, so "" is removed.
TEST(HostileInput, EmptyPreviousKeyIsNotMatchedByKeylessRows) {
  // The three rows cover a title of white space, cells that are present but empty, and one usable
  // title.
  std::vector<IngestRow> rows = {
      make_row("blank", {{std::string(column::TITLE), " \t"}}),
      make_row("empty", {{std::string(column::TITLE), ""},
                         {std::string(column::GITHUB_PROFILE_URL), ""}}),
      make_row("kept", {{std::string(column::TITLE), "k"}}),
  };
  auto source = with_rows(InMemoryRowSource{}, "p", "v", std::move(rows));
  // The first record shares its row id with the keyless row "blank". Records are matched by key
  // and not by row id, so this must not keep it alive. The record "kept" equals what its row maps
  // to and so appears in no list.
  const std::vector<Recipient> previous = {
      {.source_row_id = "blank", .recipient_key = ""},
      {.source_row_id = "kept", .recipient_key = "k"},
  };
  const auto outcome = ingest_recipients(source, {"p", "v"}, previous);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->warnings.size(), 2u);
  EXPECT_EQ(outcome->changes, (RecipientChanges{.removed_recipients = {""}}));
}

}  // namespace
}  // namespace service::sync::github_ingest
