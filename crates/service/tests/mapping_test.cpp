/*
 * Checks how rows of named text cells become Recipient records. The helpers for single cells come
 * first: the key taken from the profile URL or the title, the text that counts as blank, and the
 * splitting of lists. Then map_rows is run over whole rows, where a row with a key gives a
 * recipient and a row without one gives a warning instead. The key functions append to a warnings
 * list owned by the caller, so a test that starts from an empty list sees just what its own calls
 * added.
 */
#include "sync/github_ingest/mapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/render.hpp"
#include "support/rows.hpp"

namespace service::sync::github_ingest {
namespace {

using namespace std::string_literals;

// Carries the row id "r", so it equals only a warning raised for a row made with that id.
const IngestWarning MISSING_KEY{"r", std::string(MISSING_KEY_MESSAGE)};

TEST(MissingKeyMessage, IsTheExactText) {
  EXPECT_EQ(MISSING_KEY_MESSAGE,
            "missing Title and github_profile_url \xe2\x80\x94 cannot derive "
            "recipient key");
  // The size counts bytes: the dash takes three in UTF-8, so 66 characters give 68.
  EXPECT_EQ(MISSING_KEY_MESSAGE.size(), 68U);
}

TEST(DeriveRecipientKey, TakesTheProfileUserElseTheTitle) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::string key;  // empty: the row gets the missing-key warning
  };
  const Case cases[] = {
      {"profile user", "https://github.com/octocat", std::nullopt, "octocat"},
      {"case, spaces and trailing slashes", "  HTTPS://GitHub.COM/OctoCat//  ",
       std::nullopt, "octocat"},
      {"last of two segments", "https://github.com/org/team", std::nullopt,
       "team"},
      {"query stays part of the key", "https://github.com/octocat?tab=stars",
       std::nullopt, "octocat?tab=stars"},
      {"marker without a user gives the host", "https://github.com///",
       std::nullopt, "github.com"},
      {"marker anywhere in the text", "see www.github.com/Someone",
       std::nullopt, "someone"},
      {"marker without scheme", "github.com/x", std::nullopt, "x"},
      {"non-ASCII letters keep their case", "https://github.com/ÄRGER",
       std::nullopt, "Ärger"},
      {"URL wins over title", "https://github.com/octocat", "Mona", "octocat"},
      {"other host falls back to title", "https://gitlab.com/octocat",
       " Mona Lisa\u00a0", "Mona Lisa"},
      {"marker needs its slash", "https://github.com", "T", "T"},
      {"blank URL falls back to title", " \t ", "Title", "Title"},
      {"empty URL falls back to title", "", "Title", "Title"},
      {"title keeps inner spaces and case", std::nullopt, "  Mona  LISA ",
       "Mona  LISA"},
      {"no columns", std::nullopt, std::nullopt, ""},
      {"blank title", std::nullopt, " \u3000 ", ""},
      {"other host, no title", "https://example.com/octocat", std::nullopt, ""},
      {"blank URL, blank title", " ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestRow row = make_row("r", {});
    // A column is added only when the case has a value, which keeps an absent column apart from an
    // empty cell.
    if (c.url) row.fields.emplace("github_profile_url", *c.url);
    if (c.title) row.fields.emplace("Title", *c.title);
    std::vector<IngestWarning> warnings;
    EXPECT_EQ(derive_recipient_key(row, warnings), c.key);
    if (c.key.empty()) {
      // Comparing the whole list also proves that a row failing on both columns is reported once,
      // not once per column.
      EXPECT_EQ(warnings, std::vector<IngestWarning>{MISSING_KEY});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// Either cell would give a key, "a" or "b", if names were matched without regard to case.
TEST(DeriveRecipientKey, ColumnNamesAreCaseSensitive) {
  std::vector<IngestWarning> warnings;
  EXPECT_EQ(derive_recipient_key(
                make_row("r", {{"GitHub_Profile_URL", "https://github.com/a"},
                               {"title", "b"}}),
                warnings),
            "");
  EXPECT_EQ(warnings.size(), 1U);
}

// A failed call adds one entry behind those already there, and a successful one adds nothing. The
// second row has the id "t", so a stray warning from it could not pass for the first row's.
TEST(KeyFromTitle, AppendsToTheWarningsItIsGiven) {
  std::vector<IngestWarning> warnings{{"earlier", "kept"}};
  EXPECT_EQ(key_from_title(make_row("r", {}), warnings), "");
  EXPECT_EQ(key_from_title(make_row("t", {{"Title", "x"}}), warnings), "x");
  EXPECT_EQ(warnings,
            (std::vector<IngestWarning>{{"earlier", "kept"}, MISSING_KEY}));
}

// White space decides only whether the cell counts, and the text that comes back is not trimmed.
// Unicode spaces such as U+00A0 are blank, but U+200B is not white space in Unicode and so counts
// as text.
TEST(NonblankCell, KeepsNonBlankTextUnchanged) {
  struct Case {
    const char* name;
    std::optional<std::string> cell;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces", "   ", std::nullopt},
      {"unicode white space", "\u2028\u00a0", std::nullopt},
      {"word with a trailing space", "Gift ", "Gift "},
      {"untrimmed", " \tx\n", " \tx\n"},
      {"zero width space is text", "\u200b", "\u200b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestRow row = make_row("r", {});
    if (c.cell) row.fields.emplace("Purpose", *c.cell);
    EXPECT_EQ(nonblank_cell(row, "Purpose"), c.result);
  }
}

// " Frames , Lenses,, Case " splits into four parts; each is trimmed, the empty third is dropped
// and three remain in order. An absent cell and one with nothing but commas both give an empty
// list, so callers cannot tell them apart.
TEST(SplitListCell, SplitsAtCommasAndDropsEmptyParts) {
  struct Case {
    const char* name;
    std::optional<std::string> cell;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"empty", "", {}},
      {"one name", "Frames", {"Frames"}},
      {"trimmed, empty part dropped",
       " Frames , Lenses,, Case ",
       {"Frames", "Lenses", "Case"}},
      {"commas and spaces only", " , ,, ", {}},
      {"duplicates stay", "a,a", {"a", "a"}},
      {"only commas separate", "a;b c\td", {"a;b c\td"}},
      {"unicode white space trimmed", "\u3000a\u00a0,\u2009b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestRow row = make_row("r", {});
    if (c.cell) row.fields.emplace("product_names", *c.cell);
    EXPECT_EQ(split_list_cell(row, "product_names"), c.parts);
  }
}

// Shows which fields treat blank text as absent. The Discord and avatar cells are kept as stored,
// even "" and "  ", while a blank Purpose or Vision Rx cell becomes nullopt. The title is not used
// because the URL already gives the key "octo", and a column with no matching field is passed over
// without a warning.
TEST(MapRows, FillsEveryFieldByItsRule) {
  const IngestRow row =
      make_row("row-1", {{"github_profile_url", "https://github.com/Octo"},
                         {"Title", "ignored"},
                         {"discord_username", ""},
                         {"discord_user_id", " 123 "},
                         {"avatar_hash", "abc"},
                         {"avatar_gh_sha", "  "},
                         {"Shopify Profile URL", " https://shop/x "},
                         {"Purpose", "   "},
                         {"Purpose_color", "BLUE"},
                         {"Vision Rx - OD", "-1.25"},
                         {"Vision Rx - OS", ""},
                         {"product_names", "A, B"},
                         {"product_shopify_urls", " , "},
                         {"unread column", "x"}});
  const Recipient expected{
      .source_row_id = "row-1",
      .discord_username = "",
      .discord_user_id = " 123 ",
      .avatar_hash = "abc",
      .avatar_gh_sha = "  ",
      .recipient_key = "octo",
      .shopify_profile_url = " https://shop/x ",
      .purpose = std::nullopt,
      .purpose_color = "#4a7cff",
      .vision_rx_od = "-1.25",
      .vision_rx_os = std::nullopt,
      .product_names = {"A", "B"},
      .product_shopify_urls = {},
  };
  // The span views the single row without copying it, so the row has to outlive the call.
  const MappedRows mapped = map_rows(std::span(&row, 1));
  // Must stop the test on failure, since the next line indexes the list.
  ASSERT_EQ(mapped.recipients.size(), 1U);
  EXPECT_EQ(mapped.recipients[0], expected);
  EXPECT_TRUE(mapped.warnings.empty());
}

// Members left out of the expected value keep their defaults, so a column that is absent gives no
// text, unlike the empty discord_username cell above. The colour is the exception: it falls back
// to white.
TEST(MapRows, AbsentColumnsGiveAbsentFieldsAndWhite) {
  const IngestRow row = make_row("r", {{"Title", "T"}});
  const MappedRows mapped = map_rows(std::span(&row, 1));
  ASSERT_EQ(mapped.recipients.size(), 1U);
  EXPECT_EQ(mapped.recipients[0],
            (Recipient{.source_row_id = "r",
                       .recipient_key = "T",
                       .purpose_color = std::string(DEFAULT_PURPOSE_COLOR)}));
}

TEST(MapRows, PurposeColorIsLookedUpAsStored) {
  struct Case {
    std::optional<std::string> cell;
    std::string color;
  };
  // The cell is neither trimmed nor changed in case before the lookup, so " BLUE" and "blue" miss
  // and give white, just as an absent cell does.
  const Case cases[] = {
      {"GRAY", "#8a92a8"}, {"blue", "#ffffff"}, {" BLUE", "#ffffff"},
      {"", "#ffffff"},     {"GREY", "#ffffff"}, {std::nullopt, "#ffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell.value_or("<absent>"));
    // The title gives the row a key; without one there would be a warning and no recipient to look
    // at.
    IngestRow row = make_row("r", {{"Title", "T"}});
    if (c.cell) row.fields.emplace("Purpose_color", *c.cell);
    const MappedRows mapped = map_rows(std::span(&row, 1));
    ASSERT_EQ(mapped.recipients.size(), 1U);
    EXPECT_EQ(mapped.recipients[0].purpose_color, c.color);
  }
}

// Six rows give four recipients and two warnings, each list in input order. The ids are unsorted,
// so sorting by id would show. Four rows end up with the key "same", through a title or a URL, and
// none is merged or dropped: repeated keys are allowed here.
TEST(MapRows, EachRowGivesOneRecipientOrOneWarningInRowOrder) {
  const std::vector<IngestRow> rows{
      make_row("b", {{"Title", "same"}}),
      make_row("bad-1", {}),
      make_row("a", {{"github_profile_url", "https://github.com/SAME/"}}),
      make_row("c", {{"github_profile_url", "https://github.com/same"}}),
      make_row("bad-2", {{"github_profile_url", "https://example.com/x"}}),
      make_row("d", {{"Title", "same"}}),
  };
  const MappedRows mapped = map_rows(rows);
  std::vector<std::pair<std::string, std::string>> recipients;
  for (const Recipient& r : mapped.recipients) {
    recipients.emplace_back(r.source_row_id, r.recipient_key);
  }
  EXPECT_EQ(recipients,
            (std::vector<std::pair<std::string, std::string>>{
                {"b", "same"}, {"a", "same"}, {"c", "same"}, {"d", "same"}}));
  EXPECT_EQ(mapped.warnings, (std::vector<IngestWarning>{
                                 {"bad-1", std::string(MISSING_KEY_MESSAGE)},
                                 {"bad-2", std::string(MISSING_KEY_MESSAGE)}}));
}

TEST(MapRows, EmptyInputGivesEmptyLists) {
  EXPECT_EQ(map_rows(std::span<const IngestRow>{}), MappedRows{});
}

// Taking the rows as an rvalue must not change the outcome. The rows include cells that need
// trimming, a title used whole and a row without a key, so both the recipients and the warnings
// are compared.
TEST(MapRows, ConsumingTheRowsGivesTheSameResult) {
  std::vector<IngestRow> rows{
      make_row("1", {{"github_profile_url", " https://github.com/A "},
                     {"discord_username", "d"},
                     {"Purpose", " p "},
                     {"product_names", "x,y"}}),
      make_row("2", {{"Title", "  spaced  "}, {"avatar_hash", "h"}}),
      make_row("3", {{"Title", "whole"}}),
      make_row("4", {{"Title", " "}}),
  };
  // Has to run first, because the rows may be emptied by the move below.
  const MappedRows borrowed = map_rows(rows);
  EXPECT_EQ(map_rows(std::move(rows)), borrowed);
}

}  // namespace
}  // namespace service::sync::github_ingest
