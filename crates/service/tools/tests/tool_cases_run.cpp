// recipient-ingest's cases of the run command: the worked example and its round
// trip, a previous export in place of a snapshot, the first run, --max-removed,
// the cron recipe, help, version and the manual page. Rows of the one table
// tool_cases.cpp registers (see tool_case.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "tool_cases.hpp"

namespace service::tools::tool_test {
namespace {

// --max-removed: over the limit nothing is written. The snapshot of the
// example knows 4 keys (5 records); one_recipient.tsv keeps one of them, so
// 3 would go.
struct MaxRemovedRow {
  // Handed to --max-removed as it is written: a plain count, or a percentage with its sign. The
  // refusal repeats it in the same form, so the two fields of a row must change together.
  std::string_view limit;  // the test is recipient_ingest.max_removed_<name>
  // Kept apart from limit so that the test name has no percent sign: the limit 74% is named 74pc.
  // The name is what max_removed_case adds to its prefix.
  std::string_view name;
  // It also chooses the branch in max_removed_case: an empty text means the removal is allowed,
  // and a filled one brings in the checks of a refused run. The text is compared whole, final line
  // break included.
  std::string_view refusal;  // standard error, or empty where it passes
};

ToolCase max_removed_case(const MaxRemovedRow& row) {
  // Holds what both outcomes share. The temporary file of the snapshot must be gone whether the
  // run replaced snap.json or refused, so that pattern stands here and not in the branch below.
  // The limit is passed on as a view, without a copy made here, so its text has to outlive the
  // case, as the literals in MAX_REMOVED do.
  ToolCase made = {
      .name = "max_removed_" + std::string(row.name),
      .files = {"examples/export.tsv", "data/one_recipient.tsv"},
      .prepare =
          R"("$TOOL" export.tsv --write-snapshot snap.json --output old.json)",
      .args = {"--previous", "snap.json", "one_recipient.tsv", "--max-removed",
               row.limit, "--write-snapshot", "snap.json", "--output",
               "out.json"},
      .absent = {"snap.json.tmp-*"}};
  // A row that passes skips this block and keeps the status and output checks that ToolCase starts
  // with. It does not compare snap.json with old.json, because an allowed run is meant to replace
  // the snapshot.
  if (!row.refusal.empty()) {
    // Status 2 keeps a refusal apart from status 1, which the tool uses for a finished run that
    // found changes under --fail-on-changes.
    made.status = 2;
    // The report was sent to out.json, so standard output has to stay empty; a refused run must
    // not print it there instead.
    made.out = {is("")};
    // The whole of standard error is compared, so an extra warning beside the refusal would fail
    // the case too.
    made.err = {is(row.refusal)};
    // Shows that the earlier snapshot survived: snap.json must still equal the copy from the
    // prepare step. Without this check, a run that refused after replacing the snapshot would go
    // unnoticed, and the next run would find nothing to remove.
    made.same = {{"snap.json", "old.json"}};
    // Added to the list and not assigned, so that the pattern for the temporary snapshot stays in
    // force. It belongs in this branch alone, since a run that passes writes out.json.
    made.absent.insert(made.absent.begin(), "out.json");
  }
  return made;
}

// The rows stand in pairs on either side of the limit, which is inclusive. Three of four keys go:
// 3 is more than 2 and is refused, but not more than 3, so that passes. As a share it is 75%,
// refused at 74% and allowed at 75%. The 74% row also fixes what the share is taken of: three out
// of the 5 records would be 60% and would pass. A change to one_recipient.tsv or to the example's
// keys upsets these numbers.
const std::vector<MaxRemovedRow> MAX_REMOVED = {
    {"2", "2",
     "recipient-ingest: would remove 3 of 4 recipients, more than 2; nothing "
     "was written\n"},
    {"3", "3", ""},
    {"74%", "74pc",
     "recipient-ingest: would remove 3 of 4 recipients, more than 74%; "
     "nothing was written\n"},
    {"75%", "75pc", ""},
};

// Several cases depend on what prepare leaves behind. For the cron wrapper it makes seen.json: the
// first-run case leaves that name alone, so the wrapper finds no snapshot and reports 4 new, while
// the unchanged case first moves it to snapshot.json. The umask of 022 would give a new file mode
// 644, so the expected 600 shows that the mode is set on purpose. In those commands exec makes the
// wrapper's exit status the one that is checked. TOOL_VERSION has to be a string literal, because
// it is joined to its neighbours at compile time.
constexpr MakeRow ROWS[] = {
    [] -> ToolCase {
      return {
          .name = "example_gives_the_expected_report_twice",
          .files = {"examples/export.tsv", "examples/snapshot.json",
                    "data/expected_report.json"},
          .prepare =
              R"("$TOOL" --previous snapshot.json export.tsv --output first.json)",
          .args = {"--previous", "snapshot.json", "export.tsv", "--output",
                   "second.json", "--summary", "--fail-on-changes"},
          .status = 1,
          .out = {is("")},
          .err = {is("1 new, 1 changed, 1 removed, 1 warning\n")},
          .same = {{"first.json", "expected_report.json"},
                   {"second.json", "expected_report.json"}}};
    },
    [] -> ToolCase {
      return {.name = "csv_gives_the_same_report_as_tsv",
              .files = {"data/export.csv", "data/expected_fresh.json"},
              .args = {"export.csv", "--output", "out.json"},
              .status = 0,
              .same = {{"out.json", "expected_fresh.json"}}};
    },
    [] -> ToolCase {
      return {.name = "jsonl_gives_the_same_report_as_tsv",
              .files = {"data/export.jsonl", "data/expected_fresh.json"},
              .args = {"export.jsonl", "--output", "out.json"},
              .status = 0,
              .same = {{"out.json", "expected_fresh.json"}}};
    },
    [] -> ToolCase {
      return {.name = "threads_leave_the_document_as_it_is",
              .files = {"examples/export.tsv", "examples/snapshot.json",
                        "data/expected_report.json"},
              .args = {"--previous", "snapshot.json", "export.tsv", "--output",
                       "out.json", "--threads", "3"},
              .status = 0,
              .same = {{"out.json", "expected_report.json"}}};
    },
    [] -> ToolCase {
      return {
          .name = "written_snapshot_fed_back_gives_no_changes",
          .files = {"examples/export.tsv", "examples/snapshot.json"},
          .prepare =
              R"("$TOOL" --previous snapshot.json export.tsv --write-snapshot next.json --output first.json)",
          .args = {"--previous", "next.json", "export.tsv", "--summary",
                   "--fail-on-changes"},
          .status = 0,
          .out = {has("\"changes\": {\n    \"new_recipients\": [],\n    "
                      "\"changed_recipients\": [],\n    "
                      "\"removed_recipients\": "
                      "[]\n  }")},
          .err = {is("0 new, 0 changed, 0 removed, 1 warning\n")},
          .same = {{"next.json", "first.json"}},
          .absent = {"next.json.tmp-*"}};
    },
    [] -> ToolCase {
      return {.name = "previous_as_a_plain_array_with_nulls",
              .files = {"examples/export.tsv", "data/prev_array.json"},
              .args = {"--previous", "prev_array.json", "export.tsv"},
              .status = 0,
              .out = {has("\"removed_recipients\": [\"gone\"]"),
                      has("{\"key\": \"adal\", \"field\": \"source_row_id\", "
                          "\"watched\": true, \"old\": \"1\", \"new\": "
                          "\"6\"},\n    "
                          "{\"key\": \"adal\", \"field\": "
                          "\"discord_user_id\", "
                          "\"watched\": true, \"old\": null, \"new\": "
                          "\"1001\"},\n"),
                      has("{\"key\": \"adal\", \"row_ids\": [\"1\", \"6\"]}")}};
    },
    [] -> ToolCase {
      return {
          .name = "help_is_no_failure",
          .args = {"--help"},
          .status = 0,
          .out = {
              has("Usage: recipient-ingest [OPTIONS] [ROWS]\n"
                  "   or: recipient-ingest history [OPTIONS] [KEY]\n"
                  "   or: recipient-ingest store "
                  "import|export|backup|forget"),
              has("   or: recipient-ingest serve [OPTIONS]\n"),
              has("--write-snapshot FILE"), has("--previous FILE"),
              has("--max-removed N|P%"), has("--github OWNER/NUMBER"),
              has("--token-file FILE"), has("\nExamples:\n"),
              like(
                  R"(\nExit status:\n  0  done\n  1  done, and with --fail-on-changes[^\n]*\n  2  )")}};
    },
    // Without --id-column the ids are row numbers, so re-ordered rows change,
    // and the notices say why; with the titles as ids nothing but the removal
    // shows.
    [] -> ToolCase {
      return {
          .name = "two_exports_compared_with_row_numbers",
          .files = {"data/before.export", "data/after.txt"},
          .args = {"--previous", "before.export", "--previous-format", "TSV",
                   "--format", "Tsv", "after.txt", "--fail-on-changes"},
          .status = 1,
          .out = {
              has("\"changed_recipients\": [\"Ada\", \"Bea\"],\n    "
                  "\"removed_recipients\": [\"Cy\"]"),
              like(
                  R"("notices": \[\n    \{"kind": "row_number_ids", "row_id": null, "key": null, "value": null, "message": "2 recipients changed only in source_row_id: [^\n]*--id-column or --github give stable ids"\}\n  \])")}};
    },
    [] -> ToolCase {
      return {
          .name = "two_exports_compared_by_title",
          .files = {"data/before.export", "data/after.txt"},
          .args = {"--previous", "before.export", "--previous-format", "tsv",
                   "--format", "tsv", "--id-column", "Title", "after.txt"},
          .status = 0,
          .out = {has("\"changed_recipients\": [],\n    "
                      "\"removed_recipients\": "
                      "[\"Cy\"]"),
                  has("\"notices\": []")}};
    },
    [] -> ToolCase {
      return {.name = "previous_export_by_its_extension",
              .files = {"examples/export.tsv", "data/export.jsonl"},
              .args = {"--previous", "export.jsonl", "export.tsv", "--summary",
                       "--fail-on-changes"},
              .status = 0,
              .err = {is("0 new, 0 changed, 0 removed, 1 warning\n")}};
    },
    [] -> ToolCase {
      return {
          .name = "profile_url_notices",
          .files = {"data/odd_cells.tsv"},
          .args = {"odd_cells.tsv"},
          .status = 0,
          .out = {
              like(
                  R"(\{"kind": "profile_url", "row_id": "1", "key": "ada", "value": "https://gist.github.com/ada", "message": "profile URL [^\n]* is not on github.com [^\n]*; the key is [^\n]*ada[^\n]*"\})"),
              has("{\"kind\": \"purpose_color\", \"row_id\": \"2\", "
                  "\"key\": "
                  "\"repo\", \"value\": \"Blue \""),
              has("{\"kind\": \"profile_url\", \"row_id\": \"2\", "
                  "\"key\": "
                  "\"repo\""),
              like(
                  R"("recipient_key": "repo", [^\n]*"purpose_color": "#ffffff")")}};
    },
    [] -> ToolCase {
      return {
          .name = "first_run_without_a_snapshot_counts_as_a_change",
          .files = {"examples/export.tsv"},
          .prepare = R"("$TOOL" export.tsv --output fresh.json)",
          .args = {"--previous", "snap.json", "--previous-missing-ok",
                   "--write-snapshot", "snap.json", "--summary",
                   "--fail-on-changes", "export.tsv", "--output", "out.json"},
          .status = 1,
          .out = {is("")},
          .err = {is("4 new, 0 changed, 0 removed, 1 warning\n")},
          .same = {{"snap.json", "fresh.json"}}};
    },
    [] -> ToolCase {
      return {.name = "first_run_without_a_snapshot_unchanged_when_asked",
              .files = {"examples/export.tsv"},
              .prepare = R"("$TOOL" export.tsv --output fresh.json)",
              .args = {"--previous", "snap.json", "--previous-missing-ok",
                       "--write-snapshot", "snap.json", "--summary",
                       "--fail-on-changes", "--first-run-unchanged",
                       "export.tsv", "--output", "out.json"},
              .status = 0,
              .out = {is("")},
              .err = {is("4 new, 0 changed, 0 removed, 1 warning\n")},
              .same = {{"snap.json", "fresh.json"}}};
    },
    // The cron recipe: the wrapper turns the exit status into mail (output only
    // when something changed or failed). The kept report is private to its
    // owner, as the snapshot is, whatever the umask cron runs the job with.
    [] -> ToolCase {
      return {
          .name = "cron_wrapper_first_run_mails_the_report",
          .files = {"examples/export.tsv"},
          .prepare =
              R"(cp export.tsv again.tsv && "$TOOL" export.tsv --output /dev/null --write-snapshot seen.json)",
          .shell =
              R"(umask 022; RECIPIENT_INGEST="$TOOL" exec sh "$EXAMPLES/cron/recipient-ingest-cron" . export.tsv)",
          .status = 1,
          .out = {starts("4 new, 0 changed, 0 removed, 1 warning\n\nNew (4)")},
          .modes = {{"report.txt", "600"}}};
    },
    [] -> ToolCase {
      return {
          .name = "cron_wrapper_unchanged_run_mails_nothing",
          .files = {"examples/export.tsv"},
          .prepare =
              R"(cp export.tsv again.tsv && "$TOOL" export.tsv --output /dev/null --write-snapshot seen.json)",
          .shell =
              R"(umask 022; mv seen.json snapshot.json && RECIPIENT_INGEST="$TOOL" exec sh "$EXAMPLES/cron/recipient-ingest-cron" . again.tsv)",
          .status = 0,
          .out = {is("")},
          .err = {is("")},
          .modes = {{"report.txt", "600"}}};
    },
    [] -> ToolCase {
      return {
          .name = "cron_wrapper_failed_run_mails_the_error",
          .files = {"examples/export.tsv"},
          .prepare =
              R"(cp export.tsv again.tsv && "$TOOL" export.tsv --output /dev/null --write-snapshot seen.json)",
          .shell =
              R"(umask 022; RECIPIENT_INGEST="$TOOL" exec sh "$EXAMPLES/cron/recipient-ingest-cron" . nope.tsv)",
          .status = 2,
          .out = {is("nope.tsv: no such file\n")},
          .err = {is("")}};
    },
    [] -> ToolCase {
      return {.name = "version_names_the_tool_and_the_library",
              .args = {"--version"},
              .status = 0,
              .out = {is("recipient-ingest " TOOL_VERSION
                         "\nservice library " TOOL_VERSION "\n")},
              .err = {is("")}};
    },
    [] -> ToolCase {
      return {
          .name = "manual_page_is_made_from_help",
          .shell = R"(cat "$MANUAL")",
          .status = 0,
          .out =
              {like(
                   R"(\n\.TH RECIPIENT-INGEST "1" "[^"]+" "recipient-ingest )" TOOL_VERSION_PATTERN
                   "\""),
               has("\n.SH NAME\nrecipient-ingest \\- "),
               has("write\\-snapshot"), has("Exit status"), has("\n.nh\n"),
               has("\n.SH ENVIRONMENT\n"), has("\n.B GH_TOKEN\n"),
               has("\n.B NO_COLOR\n"), lacks("service library"),
               // Each command's section, from its own --help.
               has("\n.SH COMMANDS\n"
                   ".SS \"recipient\\-ingest history\"\n"),
               has("\\fB\\-\\-since\\fR TIME"),
               has(".SS \"recipient\\-ingest store import\"\n"),
               has(".SS \"recipient\\-ingest store export\"\n"),
               has(".SS \"recipient\\-ingest store backup\"\n"),
               has(".SS \"recipient\\-ingest store forget\"\n"),
               has(".SS \"recipient\\-ingest serve\"\n"),
               has("\\fB\\-\\-webhook\\-secret\\-file\\fR FILE"),
               // The synopsis names the commands.
               has("\\fI\\,history \\/\\fR[\\fI\\,OPTIONS\\/\\fR]")},
          .err = {lacks("service library")},
          .needs = {"help2man"}};
    },
};

}  // namespace

// Appends the fixed cases first and then those built from MAX_REMOVED. The order carries no
// meaning between the two: a max_removed case makes its own snapshot in its prepare step and takes
// nothing from a case before it. A new limit needs just a row in that table, while a case with its
// own files or checks belongs in ROWS.
void add_run_cases(std::vector<ToolCase>& rows) {
  // ROWS holds functions and not finished cases, so a ToolCase with its strings and lists comes
  // into being when its entry is called, and the table itself can stay constexpr.
  add_rows(rows, ROWS);
  // Reads a vector that is filled during static initialisation, so this function must not be
  // called from another file's initialiser that may run earlier; the loop could then find no rows
  // and drop these cases without an error.
  for (const MaxRemovedRow& row : MAX_REMOVED) {
    // The case is built from the row in one call, refusal checks included, so nothing has to be
    // added to it once it is in the list.
    rows.push_back(max_removed_case(row));
  }
}

}  // namespace service::tools::tool_test
