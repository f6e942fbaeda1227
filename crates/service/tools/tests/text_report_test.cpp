#include "text_report.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace service::tools {
namespace {

// A report in which `text` stands in every place a report shows a text.
IngestReport report_showing(const std::string& text) {
  IngestReport report;
  auto& changes = report.outcome.changes;
  report.outcome.recipients.push_back(
      {.source_row_id = text, .recipient_key = text});
  changes.new_recipients = {text};
  changes.changed_recipients = {text};
  changes.removed_recipients = {text};
  report.outcome.warnings.push_back({.row_id = text, .message = text});
  report.field_changes.push_back({text, "discord_username", text, text});
  report.edited_fields.push_back({.key = text,
                                  .field = "product_names",
                                  .list = true,
                                  .old_items = {text, text},
                                  .new_items = {text}});
  report.duplicate_keys.push_back({text, {text, text}});
  report.notices.push_back({.kind = NoticeKind::ProfileUrl,
                            .row_id = text,
                            .key = text,
                            .value = text,
                            .message = text});
  return report;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How often `c` occurs in `line` not escaped by a backslash.
std::size_t unescaped(std::string_view line, char c) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == c) {
      ++count;
    }
  }
  return count;
}

const std::vector<std::string> HOSTILE = {
    "a|b",       "a`b`c",       "line\nbreak",
    "cr\r\nlf",  "lone\rcr",    "back\\|pipe",
    "\\",        "<b>x</b>",    "[x](http://y)",
    "*em* _em_", "esc\x1b[31m", "tab\tin",
    "",          " padded ",
};

// Whatever a cell holds, each table row keeps its header's cells, and no
// code span, HTML tag or link can open.
TEST(MarkdownReport, NoTextBreaksATable) {
  for (const std::string& text : HOSTILE) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string markdown =
        render_markdown_report(report_showing(text), true);
    std::size_t columns = 0;
    std::size_t rows = 0;
    for (const std::string& line : lines_of(markdown)) {
      SCOPED_TRACE(line);
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos);
      for (const char c : {'`', '<', '[', '*', '_'}) {
        // "<br>" is the one tag, written for line breaks.
        std::string rest = line;
        // The summary line's bold markers are the report's own.
        if (rest.starts_with("**")) rest = rest.substr(2, rest.size() - 4);
        for (std::size_t at; (at = rest.find("<br>")) != std::string::npos;) {
          rest.erase(at, 4);
        }
        EXPECT_EQ(unescaped(rest, c), 0u) << c;
      }
      if (line.starts_with("### ")) {
        columns = 0;
      } else if (line.starts_with("|")) {
        if (columns == 0) {
          columns = unescaped(line, '|');
        } else {
          EXPECT_EQ(unescaped(line, '|'), columns);
          ++rows;
        }
      } else {
        EXPECT_TRUE(line.empty() || line.starts_with("**")) << "stray line";
      }
    }
    // Separator rows and one data row in each of the seven tables.
    EXPECT_EQ(rows, 14u);
  }
}

// Text that could shift the layout or drive the terminal is shown quoted and
// escaped; plain text stands as it is, and absent differs from empty.
TEST(TextReport, ShowsValuesPlainOnlyWhenThatIsUnambiguous) {
  struct Case {
    std::optional<std::string> value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"ada#0001", "ada#0001"},
      {"Frame A", "Frame A"},
      {"", "\"\""},
      {" ada", "\" ada\""},
      {"a\nb", "\"a\\nb\""},
      {"esc\x1b[31m", "\"esc\\u{1b}[31m\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"(absent)", "\"(absent)\""},
      {std::nullopt, "(absent)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    IngestReport report;
    report.outcome.changes.changed_recipients = {"k"};
    report.field_changes.push_back({"k", "discord_username", c.value, "x"});
    const std::string text = render_text_report(report, false);
    EXPECT_NE(text.find("\n      discord_username: " + c.shown + " → x\n"),
              std::string::npos)
        << text;
  }
}

// Colour is escape sequences around headings and markers only, and without
// it the report holds none.
TEST(TextReport, ColoursOnlyWhenAsked) {
  const IngestReport report = report_showing("k");
  EXPECT_EQ(render_text_report(report, false).find('\x1b'), std::string::npos);
  const std::string coloured = render_text_report(report, true);
  EXPECT_NE(coloured.find("\x1b[32m+ k\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[31m- k\x1b[0m"), std::string::npos) << coloured;
}

// Pasted where others read it, the report names an unwatched field that was
// edited, not its values (a prescription, say), unless they are asked for.
TEST(MarkdownReport, NamesEditedFieldsWithoutValuesUnlessAsked) {
  IngestReport report;
  report.edited_fields = {
      {.key = "ada", .field = "purpose", .old_value = "-1.25"},
      {.key = "ada", .field = "vision_rx_od", .old_value = "-1.50"},
  };
  const std::string names = render_markdown_report(report);
  EXPECT_NE(names.find("| ada | purpose, vision\\_rx\\_od |\n"),
            std::string::npos)
      << names;
  EXPECT_EQ(names.find("-1.5"), std::string::npos) << names;
  const std::string values = render_markdown_report(report, true);
  EXPECT_NE(values.find("| ada | vision\\_rx\\_od | -1.50 | *absent* |\n"),
            std::string::npos)
      << values;
}

// Where GitHub shows the report, "@name" would notify a person and "#12"
// link an issue; characters that show nothing could hide or reorder text.
TEST(MarkdownReport, DefusesReferencesAndShowsInvisibleCharacters) {
  struct Case {
    std::string text;
    std::string cell;
  };
  const std::vector<Case> cases = {
      {"@octocat", "@&#8203;octocat"},
      {"ask (@ada)", "ask (@&#8203;ada)"},
      {"see #12", "see #&#8203;12"},
      {"ada#0001 a@b.c # @ #x", "ada#0001 a@b.c # @ #x"},
      {"octo/app#12 (GH-7)", "octo/app#&#8203;12 (GH-&#8203;7)"},
      {"x.com/p#1 aGH-1 GH-x", "x.com/p#1 aGH-1 GH-x"},
      {"\u202e\u2066\u2069", "\\\\u{202e}\\\\u{2066}\\\\u{2069}"},
      {"\u00c2\u009b", "\u00c2\\\\u{9b}"},
      {"a\u200bb\u200f\ufeff", "a\\\\u{200b}b\\\\u{200f}\\\\u{feff}"},
      {"\u2028\u2029", "\\\\u{2028}\\\\u{2029}"},
      {std::string(199, 'x') + "\u00e9\u00e9z",
       std::string(199, 'x') + "\u00e9… (2 more characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IngestReport report;
    report.outcome.warnings.push_back({.row_id = "1", .message = c.text});
    const std::string markdown = render_markdown_report(report);
    EXPECT_NE(markdown.find("| 1 | " + c.cell + " |\n"), std::string::npos)
        << markdown;
  }
}

// One huge cell makes one bounded line; the document keeps it whole.
TEST(TextReport, CutsLongValuesAndSaysHowMuch) {
  IngestReport report;
  report.outcome.changes.changed_recipients = {"k"};
  report.field_changes.push_back(
      {"k", "discord_username", std::string(200000, 'a'), "b"});
  // A notice quotes the cell it is about.
  report.notices.push_back({.kind = NoticeKind::PurposeColor,
                            .row_id = "1",
                            .key = "k",
                            .message = std::string(200000, 'c')});
  const std::string text = render_text_report(report, false);
  EXPECT_NE(text.find("discord_username: " + std::string(200, 'a') +
                      "… (199800 more characters) → b\n"),
            std::string::npos);
  EXPECT_NE(text.find("row 1 (k): " + std::string(200, 'c') +
                      "… (199800 more characters)\n"),
            std::string::npos);
  EXPECT_LT(text.size(), 1000u);
}

// Notices about what changed (a watched field or another) show in full;
// those that repeat on every run are counted (text) or folded away
// (Markdown).
TEST(Reports, FoldTheNoticesOfRecipientsThatDidNotChange) {
  IngestReport report;
  report.outcome.changes.new_recipients = {"new"};
  report.edited_fields = {{.key = "edited", .field = "purpose_color"}};
  const auto notice = [](NoticeKind kind, std::string key) {
    return Notice{
        .kind = kind,
        .row_id = "1",
        .key = key,
        .message = std::string(notice_kind_name(kind)) + " of " + key};
  };
  report.notices = {
      notice(NoticeKind::PurposeColor, "same"),
      notice(NoticeKind::PurposeColor, "new"),
      notice(NoticeKind::ProfileUrl, "same"),
      notice(NoticeKind::PurposeColor, "other"),
      notice(NoticeKind::PurposeColor, "edited"),
      Notice{.kind = NoticeKind::RowNumberIds, .message = "hint"}};
  const std::string text = render_text_report(report, false);
  EXPECT_NE(text.find("\nNotices (6)\n  row 1 (new): purpose_color of new\n"
                      "  row 1 (edited): purpose_color of edited\n"
                      "  hint\n  and 3 more, about recipients that did not "
                      "change: 2 purpose_color, 1 profile_url (all in the JSON "
                      "document)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("of same"), std::string::npos) << text;

  const std::string markdown = render_markdown_report(report);
  const std::size_t fold = markdown.find(
      "\n<details><summary>and 3 more, about recipients that did not change: "
      "2 purpose\\_color, 1 profile\\_url</summary>\n\n");
  ASSERT_NE(fold, std::string::npos) << markdown;
  EXPECT_LT(markdown.find("| 1 | new | purpose\\_color of new |"), fold);
  EXPECT_LT(markdown.find("| 1 | edited | purpose\\_color of edited |"), fold);
  EXPECT_GT(markdown.find("| 1 | same | purpose\\_color of same |"), fold);
  EXPECT_TRUE(markdown.ends_with("\n</details>\n")) << markdown;
}

}  // namespace
}  // namespace service::tools
