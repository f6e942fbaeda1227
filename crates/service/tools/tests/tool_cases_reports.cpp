// recipient-ingest's cases of the reports for a person: text, colour and
// markdown, on a terminal and in a pipe, and a report that cannot be written.
// Rows of the one table tool_cases.cpp registers (see tool_case.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "tool_cases.hpp"

namespace service::tools::tool_test {
namespace {

constexpr MakeRow ROWS[] = {
    // The snapshot is always the document, whatever the output gets.
    [] -> ToolCase {
      return {
          .name = "text_report_and_the_snapshot_stays_the_document",
          .files = {"examples/export.tsv", "examples/snapshot.json",
                    "data/expected_report.txt", "data/expected_report.json"},
          .args = {"--previous", "snapshot.json", "export.tsv", "--report",
                   "text", "--color", "never", "--output", "out.txt",
                   "--write-snapshot", "snap.json", "--summary"},
          .status = 0,
          .out = {is("")},
          .err = {is("1 new, 1 changed, 1 removed, 1 warning\n")},
          .same = {{"out.txt", "expected_report.txt"},
                   {"snap.json", "expected_report.json"}},
          .absent = {"snap.json.tmp-*"}};
    },
    [] -> ToolCase {
      return {.name = "text_report_in_colour",
              .files = {"examples/export.tsv", "examples/snapshot.json",
                        "data/expected_report_color.txt"},
              .args = {"--previous", "snapshot.json", "export.tsv", "--report",
                       "TEXT", "--color", "always", "--output", "out.txt"},
              .status = 0,
              .same = {{"out.txt", "expected_report_color.txt"}}};
    },
    [] -> ToolCase {
      return {.name = "markdown_report",
              .files = {"examples/export.tsv", "examples/snapshot.json",
                        "data/expected_report.md"},
              .args = {"--previous", "snapshot.json", "export.tsv", "--report",
                       "markdown", "--color", "always", "--output", "out.md"},
              .status = 0,
              .same = {{"out.md", "expected_report.md"}}};
    },
    // On a terminal the default is the coloured text, after the summary line;
    // NO_COLOR turns the colour off. `script` gives the tool a terminal. The
    // report opens with the summary, so --summary adds no second one.
    [] -> ToolCase {
      return {
          .name = "terminal_gets_coloured_text_with_the_summary_once",
          .files = {"examples/export.tsv", "examples/snapshot.json"},
          .shell =
              R"(script -qec '"$TOOL" --summary --previous snapshot.json export.tsv' /dev/null)",
          .set_env = {"TERM=xterm"},
          .unset_env = {"NO_COLOR", "CLICOLOR_FORCE"},
          .status = 0,
          .out =
              {like(
                   R"(^\x1b\[1m1 new, 1 changed, 1 removed, 1 warning\x1b\[0m\r?\n)"),
               has("\033[32m+ Linus\033[0m  row 3"),
               unlike(R"(warning\r?\n[^\n]*1 new)")},
          .err = {unlike(R"(warning\r?\n[^\n]*1 new)")},
          .needs = {"script"}};
    },
    // CLICOLOR_FORCE colours a text report that goes to a pipe or a file.
    [] -> ToolCase {
      return {.name = "clicolor_force_colours_a_text_report_in_a_pipe",
              .files = {"examples/export.tsv", "examples/snapshot.json",
                        "data/expected_report_color.txt"},
              .args = {"--previous", "snapshot.json", "export.tsv", "--report",
                       "text", "--output", "out.txt"},
              .set_env = {"CLICOLOR_FORCE=1"},
              .unset_env = {"NO_COLOR"},
              .status = 0,
              .same = {{"out.txt", "expected_report_color.txt"}}};
    },
};

}  // namespace

void add_reports_cases(std::vector<ToolCase>& rows) {
  add_rows(rows, ROWS);
  // NO_COLOR, or a terminal that cannot show colour, gives plain text.
  struct Plain {
    std::string_view name;
    std::string_view set;    // the variable that asks for plain text
    std::string_view unset;  // one that would ask otherwise
  };
  for (const Plain plain :
       {Plain{"terminal_text_without_colour_under_no_color", "NO_COLOR=1",
              "CLICOLOR_FORCE"},
        Plain{"terminal_text_without_colour_under_term_dumb", "TERM=dumb",
              "NO_COLOR"}}) {
    rows.push_back(
        {.name = std::string(plain.name),
         .files = {"examples/export.tsv", "examples/snapshot.json"},
         .shell =
             R"(script -qec '"$TOOL" --previous snapshot.json export.tsv' /dev/null)",
         .set_env = {plain.set},
         .unset_env = {plain.unset},
         .status = 0,
         .out =
             {like(
                  R"(^1 new, 1 changed, 1 removed, 1 warning\r?\n\r?\nNew \(1\))"),
              unlike(R"(\[[0-9]+m)")},
         .err = {unlike(R"(\[[0-9]+m)")},
         .needs = {"script"}});
  }
  // The snapshot moves on only once the report is out, whatever its form:
  // otherwise the changes of a run whose report failed would never be shown.
  add_in_each_report_form(
      rows,
      {
          .name = "failed_FORM_report_leaves_no_snapshot",
          .files = {"examples/export.tsv", "examples/snapshot.json"},
          .args = {"--previous", "snapshot.json", "export.tsv", "--report",
                   "FORM", "--output", "/dev/full", "--write-snapshot",
                   "snap.json"},
          .status = 2,
          .out = {is("")},
          .err = {is("/dev/full: cannot write: No space left on device\n")},
          .absent = {"snap.json*"},
      });
}

}  // namespace service::tools::tool_test
