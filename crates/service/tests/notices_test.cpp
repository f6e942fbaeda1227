/*
 * Checks the notices that an ingest gives about its input table and about the changes it finds.
 * The URL test compares the problem text for one address at a time. The table tests build rows
 * with row(), pass them through table_of and compare the notices in order. The last two tests
 * start from changes instead: one hands over a written list, the other runs detect_changes on two
 * recipient lists and gives its result, with the same lists, to renamed_login_notices.
 */
#include "sync/github_ingest/notices.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/github_ingest/changes.hpp"

namespace service::sync::github_ingest {
namespace {

// Outer spaces, letter case, a missing scheme and trailing slashes do no harm, but the host must
// be exactly github.com, without a subdomain or port. Each address gives at most one problem: in
// "/x/?tab=a/b" the slash belongs to the query, so the query is reported and not a longer path.
TEST(ProfileUrlProblem, FlagsAllButPlainProfileAddresses) {
  struct Case {
    std::string url;
    // nullopt means that the address is a plain profile address.
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"https://github.com/AdaL", std::nullopt},
      {"  HTTPS://GITHUB.COM/adal//  ", std::nullopt},
      {"http://github.com/x/", std::nullopt},
      {"github.com/x", std::nullopt},
      {"https://gist.github.com/x",
       "is not on github.com (its host is \"gist.github.com\")"},
      {"https://notgithub.com/x",
       "is not on github.com (its host is \"notgithub.com\")"},
      {"https://www.github.com/x",
       "is not on github.com (its host is \"www.github.com\")"},
      {"https://github.com:443/x",
       "is not on github.com (its host is \"github.com:443\")"},
      {"https://gitlab.com/x",
       "is not on github.com (its host is \"gitlab.com\")"},
      {"https://github.com/x/repo", "has more than the user name in its path"},
      {"https://github.com//x//y", "has more than the user name in its path"},
      {"https://github.com/x?tab=repos", "has a query after the user name"},
      {"https://github.com/x/?tab=a/b", "has a query after the user name"},
      {"https://github.com/x#top", "has a fragment after the user name"},
      {"https://github.com/", "has no user name after github.com/"},
      {"https://github.com?x", "has no user name after github.com/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(profile_url_problem(c.url), c.problem);
  }
}

// Holds only the cells given, so a column left out is absent from the row, which is not the same
// as a blank cell.
IngestRow row(std::string id,
              std::vector<std::pair<std::string, std::string>> cells) {
  IngestRow result{.row_id = std::move(id)};
  for (auto& [column, text] : cells) result.fields.emplace(column, text);
  return result;
}

// Rows 2, 3, 6 and 7 give notices, and row 6 gives two. Row 6 has no Title, so its key comes from
// the last part of the URL's path, "repo" and not "Eve".
std::vector<IngestRow> noticed_rows() {
  return {
      row("1", {{"Title", "Ada"}, {"Purpose_color", "BLUE"}}),
      row("2", {{"Title", "Bea"}, {"Purpose_color", "purple"}}),
      row("3", {{"Title", "Cy"}, {"Purpose_color", "Blue "}}),
      row("4", {{"Title", "Di"}, {"Purpose_color", "  "}}),
      row("5", {{"Purpose_color", "purple"}}),  // a warning, not a recipient
      row("6", {{"github_profile_url", "https://github.com/Eve/repo"},
                {"Purpose_color", "GREY"}}),
      row("7", {{"Title", "Fay"}, {"github_profile_url", "gitlab.com/fay"}}),
  };
}

// Each notice names the row and the key the ingest derives for it; palette
// names match only exactly, blank colour cells and rows without a key give
// none.
TEST(TableNotices, NameTheRowAndItsKeyInRowOrder) {
  const std::vector<Notice> notices = table_notices(table_of(noticed_rows()));
  // Each notice becomes "kind row key value", with "-" for an absent part, so that one comparison
  // covers both content and order.
  std::vector<std::string> seen;
  for (const Notice& notice : notices) {
    seen.push_back(std::string(notice_kind_name(notice.kind)) + " " +
                   notice.row_id.value_or("-") + " " +
                   notice.key.value_or("-") + " " + notice.value.value_or("-"));
  }
  // Within row 6 the colour comes before the URL. The value is the cell's own text, so "Blue "
  // keeps its trailing space.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "purpose_color 2 Bea purple",
                      "purpose_color 3 Cy Blue ",
                      "purpose_color 6 repo GREY",
                      "profile_url 6 repo https://github.com/Eve/repo",
                      "profile_url 7 Fay gitlab.com/fay",
                  }));
  // Stops the test here when the count is wrong, since the lines below index into the list.
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_EQ(notices[1].message,
            "Purpose_color \"Blue \" is not a palette colour (BLUE, GREEN, "
            "YELLOW, ORANGE, RED, PINK, PURPLE, GRAY), so the recipient gets "
            "#ffffff");
  EXPECT_EQ(notices[3].message,
            "profile URL \"https://github.com/Eve/repo\" has more than the "
            "user name in its path; the key is \"repo\"");
}

// A table without either column has nothing to notice.
TEST(TableNotices, NeedTheColourOrTheUrlColumn) {
  EXPECT_TRUE(table_notices(RowTable()).empty());
  // The word purple stands under Title, which shows that the column decides and not the text of
  // the cell.
  const std::vector<IngestRow> rows = {row("1", {{"Title", "purple"}})};
  EXPECT_TRUE(table_notices(table_of(rows)).empty());
}

// Only keys whose one changed field is source_row_id count.
TEST(RowNumberHint, CountsKeysThatChangedOnlyTheirRowId) {
  // The keys a and d changed in source_row_id alone, which makes 2. The key b also changed its
  // discord_username, and c changed only another field, so neither counts.
  const std::vector<FieldChange> changes = {
      {"a", "source_row_id", "1", "2"},    {"b", "source_row_id", "2", "3"},
      {"b", "discord_username", "x", "y"}, {"c", "discord_user_id", "7", "8"},
      {"d", "source_row_id", "4", "1"},
  };
  const std::optional<Notice> hint = row_number_hint(changes);
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->kind, NoticeKind::RowNumberIds);
  // The hint speaks of the table as a whole, so it names no row.
  EXPECT_FALSE(hint->row_id.has_value());
  EXPECT_EQ(hint->message,
            "2 recipients changed only in source_row_id: the row ids are row "
            "numbers, so re-ordering the rows changes them; --id-column or "
            "--github give stable ids");
  // The three changes from index 1 are both of b's and c's. No key is left that counts, and the
  // result is then no hint at all, not one that says 0.
  EXPECT_EQ(row_number_hint(std::span(changes).subspan(1, 3)), std::nullopt);
}

// A removed key and a new one are paired by the discord_user_id of each
// key's last record; an id that is absent or empty pairs nothing.
TEST(RenamedLoginNotices, PairRemovedAndNewKeysByDiscordId) {
  // The other fields keep their defaults, so the recipients differ only in id and key.
  const auto recipient = [](std::string key, std::optional<std::string> id) {
    return Recipient{.discord_user_id = std::move(id),
                     .recipient_key = std::move(key)};
  };
  struct Case {
    const char* name;
    std::vector<Recipient> previous;
    std::vector<Recipient> current;
    std::vector<std::string> pairs;  // "removed>new"
  };
  // In "the last record counts" the key old ends with id 9, so its earlier 7 does not pair with
  // new. In the last case new shares id 7 with kept, but no key was removed that it could replace.
  const std::vector<Case> cases = {
      {"renamed",
       {recipient("old", "7")},
       {recipient("new", "7")},
       {"old>new"}},
      {"other ids", {recipient("old", "7")}, {recipient("new", "8")}, {}},
      {"no id",
       {recipient("old", std::nullopt)},
       {recipient("new", std::nullopt)},
       {}},
      {"empty id", {recipient("old", "")}, {recipient("new", "")}, {}},
      {"the last record counts",
       {recipient("old", "7"), recipient("old", "9")},
       {recipient("new", "7")},
       {}},
      {"a kept key is no rename",
       {recipient("kept", "7")},
       {recipient("kept", "7"), recipient("new", "7")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made from the same two lists that the notices get, so that the three arguments agree.
    const auto changes = detect_changes(c.previous, c.current);
    std::vector<std::string> pairs;
    for (const Notice& notice :
         renamed_login_notices(c.previous, c.current, changes)) {
      EXPECT_EQ(notice.kind, NoticeKind::RenamedLogin);
      // The removed key is in the notice's value and the new one in its key.
      pairs.push_back(notice.value.value_or("?") + ">" +
                      notice.key.value_or("?"));
    }
    EXPECT_EQ(pairs, c.pairs);
  }
}

}  // namespace
}  // namespace service::sync::github_ingest
