// recipient-ingest's cases of the rows it reads: formats, delimiters and
// encodings, standard input, pipes and FIFOs, carriage returns, closed
// descriptors, limits of size and memory, and the errors of a file that cannot
// be read. Rows of the one table tool_cases.cpp registers (see tool_case.hpp).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_cases.hpp"

namespace service::tools::tool_test {
namespace {

// A run that fails with status 2, says why in one line on standard error and
// writes neither the output nor the snapshot. Every file of the tests' data
// is there to be named.
struct ErrorRow {
  // Joined to "error_" by error_case, so "missing_file" becomes error_missing_file. Like the other
  // views in these tables it points into a string literal, which lives as long as the program, so
  // a copied row stays valid.
  std::string_view name;  // the test is recipient_ingest.error_<name>
  // The start of the command line: the rows file, if the case has one, and the options under test.
  // Files go by their bare names, without the "data/" they are listed under in error_case. The
  // output options are left out here because error_case adds them to each row.
  Texts args;
  // What standard error must hold. Rows use is where the whole text is fixed, starts where the
  // tail may change without breaking the case, and like where a part varies, such as a column
  // number written as [0-9]+.
  Check message;
};

// The row is taken by value because its arguments are extended and then moved away; the table is
// const and keeps its own copy.
ToolCase error_case(ErrorRow row) {
  // Both kinds of output are asked for, so that their absence afterwards means something: without
  // these options a failed run would have no file to leave behind. {"nope.tsv"} becomes nope.tsv
  // --output out.json --write-snapshot snap.json. A row should therefore not give either option
  // itself, or the command would carry it twice.
  row.args.insert(row.args.end(),
                  {"--output", "out.json", "--write-snapshot", "snap.json"});
  // Moving row.args leaves row.name and row.message untouched, so reading the message after the
  // move is fine. The star in "snap.json*" also covers names that begin with snap.json, such as a
  // temporary file left beside the snapshot, while out.json is checked by its exact name.
  return {.name = "error_" + std::string(row.name),
          .files = {"data/*"},
          .args = std::move(row.args),
          .status = 2,
          .out = {is("")},
          .err = {row.message},
          .absent = {"out.json", "snap.json*"}};
}

// Messages about a place in a file open with its name and line, at times with a position too, as
// in bad_quote.csv:2:4. The limits are exact: 64KiB is 65536 bytes, and the endless input is
// refused at 65537, since one byte more is enough to know. 16EiB is 2 to the 64th, one more than a
// 64-bit size can hold, so it is refused along with the negative and the overflowing size.
// Patterns with [^\n]* stay within one line, and those ending in \n$ also rule out a second line.
const std::vector<ErrorRow> INPUT_ERRORS = {
    {"missing_file", {"nope.tsv"}, is("nope.tsv: no such file\n")},
    {"row_longer_than_header",
     {"long_row.tsv"},
     is("long_row.tsv:3: row has 4 cells, more than the header's 3 columns\n")},
    {"text_after_closing_quote",
     {"bad_quote.csv"},
     is("bad_quote.csv:2:4: text after the closing quote of a cell\n")},
    {"quote_in_unquoted_cell",
     {"stray_quote.csv"},
     is("stray_quote.csv:2:2: a quote inside a cell that is not quoted\n")},
    {"quote_never_closed",
     {"open_quote.csv"},
     is("open_quote.csv:3: a quoted cell of the row starting here is not "
        "closed by the end of the file\n")},
    {"line_not_utf8",
     {"bad_utf8.tsv"},
     is("bad_utf8.tsv:3:8: not valid UTF-8 (byte 0xE9, \"é\" in WINDOWS-1252); "
        "if the file is in another encoding, give --encoding WINDOWS-1252 (or "
        "its name), or convert it with `iconv -f WINDOWS-1252 -t UTF-8`\n")},
    {"encoding_unknown",
     {"bad_utf8.tsv", "--encoding", "latin-nine"},
     starts("recipient-ingest: --encoding: no encoding named \"latin-nine\"")},
    {"encoding_leaves_a_byte_undefined",
     {"bad_utf8.tsv", "--encoding", "US-ASCII"},
     is("bad_utf8.tsv:3: not valid US-ASCII (--encoding)\n")},
    {"semicolons_and_no_key_column",
     {"semicolon_no_key.csv"},
     like(
         R"(^semicolon_no_key\.csv:1: no column "Title" or "github_profile_url" in the header[^\n]*; cells were split at ';' \(from the header line; --delimiter sets it\)\n$)")},
    {"given_delimiter_and_no_key_column",
     {"semicolon_no_key.csv", "--delimiter", "tab"},
     like(
         R"(^semicolon_no_key\.csv:1: no column "Title"[^\n]*; cells were split at tab \(from --delimiter; --delimiter sets it\)\n$)")},
    {"delimiter_not_one_character",
     {"semicolon.csv", "--delimiter", ".."},
     starts("recipient-ingest: --delimiter takes one character other than a "
            "quote or a line break, or tab; not \"..\"")},
    {"id_column_repeats",
     {"repeated_status.tsv", "--id-column", "Status"},
     is("repeated_status.tsv:4: the id \"Todo\" in column \"Status\" repeats "
        "the row of line 2; --id-column needs a column whose cells are "
        "unique\n")},
    {"column_twice_in_header",
     {"dup_header.tsv"},
     is("dup_header.tsv:1: column \"Title\" appears twice in the header\n")},
    {"no_header",
     {"empty.tsv"},
     is("empty.tsv:1: no header line naming the columns\n")},
    {"id_column_not_in_header",
     {"short_rows.tsv", "--id-column", "Nope"},
     is("short_rows.tsv:1: no column \"Nope\" in the header\n")},
    {"row_without_id_cell",
     {"short_rows.tsv", "--id-column", "discord_user_id"},
     is("short_rows.tsv:2: row has no cell in the id column "
        "\"discord_user_id\"\n")},
    {"jsonl_cell_not_text",
     {"wrong_cell.jsonl"},
     is("wrong_cell.jsonl:2:37: the cell of column \"Title\" must be a "
        "string\n")},
    {"jsonl_unknown_member",
     {"unknown_member.jsonl"},
     like(R"(^unknown_member\.jsonl:1:[0-9]+: unknown member "cells")")},
    {"jsonl_missing_row_id",
     {"missing_id.jsonl"},
     is("missing_id.jsonl:1: missing \"row_id\"\n")},
    {"jsonl_text_after_object",
     {"trailing.jsonl"},
     is("trailing.jsonl:1:1: the object is not closed, or text follows it\n")},
    {"previous_missing",
     {"short_rows.tsv", "--previous", "missing.json"},
     is("missing.json: cannot open: No such file or directory\n")},
    {"previous_not_json",
     {"short_rows.tsv", "--previous", "prev_not_json.json"},
     is("prev_not_json.json:2:2: expected a recipient object\n")},
    {"previous_unknown_member",
     {"short_rows.tsv", "--previous", "prev_unknown.json"},
     like(
         R"(^prev_unknown\.json:2:[0-9]+: unknown recipient member "discord_usrname"\n$)")},
    {"previous_without_key",
     {"short_rows.tsv", "--previous", "prev_missing_key.json"},
     like(
         R"(^prev_missing_key\.json:1:[0-9]+: recipient without "recipient_key"\n$)")},
    {"previous_wrong_type",
     {"short_rows.tsv", "--previous", "prev_wrong_type.json"},
     is("prev_wrong_type.json:1:20: \"source_row_id\" must be a string\n")},
    {"previous_missing_comma",
     {"short_rows.tsv", "--previous", "prev_missing_comma.json"},
     starts("prev_missing_comma.json:3:3: expected a recipient object (")},
    {"previous_trailing_comma",
     {"short_rows.tsv", "--previous", "prev_trailing_comma.json"},
     is("prev_trailing_comma.json:3:3: expected a recipient object\n")},
    {"previous_text_after_value",
     {"short_rows.tsv", "--previous", "prev_trailing.json"},
     is("prev_trailing.json:1:1: the JSON value is not closed, or text follows "
        "it\n")},
    {"previous_not_a_list",
     {"short_rows.tsv", "--previous", "prev_scalar.json"},
     is("prev_scalar.json:1:1: expected an array of recipients or a document "
        "with \"recipients\"\n")},
    {"format_unknown_from_name",
     {"rows.txt"},
     starts("recipient-ingest: cannot tell the format of rows.txt")},
    {"format_not_offered",
     {"short_rows.tsv", "--format", "xml"},
     starts("recipient-ingest: --format: xml not in")},
    {"id_column_with_jsonl",
     {"sparse.jsonl", "--id-column", "Title"},
     starts("recipient-ingest: --id-column applies to tsv and csv")},
    {"gh_item_list_json",
     {"gh_item_list.json"},
     starts("recipient-ingest: cannot tell the format of gh_item_list.json "
            "from its name; give --format tsv, csv or jsonl; the JSON of `gh "
            "project item-list` cannot be read: read the project itself with "
            "--github OWNER/NUMBER\n")},
    {"gh_item_list_as_tsv",
     {"gh_item_list.json", "--format", "tsv"},
     like(
         R"(^recipient-ingest: gh_item_list\.json looks like the output of `gh project item-list --format json`, .* read the project itself with --github OWNER/NUMBER\n$)")},
    {"gh_item_list_as_jsonl",
     {"gh_item_list.json", "--format", "jsonl"},
     starts("recipient-ingest: gh_item_list.json looks like the output of `gh "
            "project item-list")},
    {"github_and_rows",
     {"short_rows.tsv", "--github", "octo/1"},
     starts("recipient-ingest: ROWS excludes --github")},
    {"unknown_option",
     {"short_rows.tsv", "--bogus"},
     starts("recipient-ingest: unknown option --bogus\n")},
    {"misspelled_option_before_rows",
     {"short_rows.tsv", "--previus", "x"},
     starts("recipient-ingest: unknown option --previus; did you mean "
            "--previous?\n")},
    {"header_names_no_key_column",
     {"no_key_columns.tsv"},
     is("no_key_columns.tsv:1: no column \"Title\" or \"github_profile_url\" "
        "in the header, so no row could give a recipient; columns found: "
        "\"TITEL\", \"GitHub Profile URL\", \"Status\"; closest to \"Title\": "
        "\"TITEL\"; closest to \"github_profile_url\": \"GitHub Profile "
        "URL\"\n")},
    {"previous_export_broken",
     {"short_rows.tsv", "--previous", "long_row.tsv"},
     starts("long_row.tsv:3: row has 4 cells")},
    {"rows_and_previous_both_stdin",
     {"-", "--previous", "-", "--format", "tsv"},
     starts("recipient-ingest: ROWS and --previous cannot both be -")},
    {"max_removed_not_a_limit",
     {"short_rows.tsv", "--max-removed", "ten"},
     starts("recipient-ingest: --max-removed takes a count or a percentage")},
    {"previous_missing_ok_without_previous",
     {"short_rows.tsv", "--previous-missing-ok"},
     starts("recipient-ingest: --previous-missing-ok needs --previous FILE\n")},
    {"first_run_unchanged_alone",
     {"short_rows.tsv", "--first-run-unchanged"},
     starts("recipient-ingest: --first-run-unchanged requires "
            "--previous-missing-ok")},
    {"threads_not_positive",
     {"short_rows.tsv", "--threads", "0"},
     starts("recipient-ingest: --threads takes a whole number from 1 to 1024, "
            "not \"0\"\n")},
    {"threads_too_many",
     {"short_rows.tsv", "--threads", "99999999999999999999"},
     starts("recipient-ingest: --threads takes a whole number from 1 to 1024, "
            "not \"99999999999999999999\"\n")},
    {"wait_lock_not_a_number",
     {"short_rows.tsv", "--wait-lock", "nan"},
     starts("recipient-ingest: --wait-lock takes seconds from 0 to 86400, not "
            "\"nan\"\n")},
    {"max_input_size_negative",
     {"short_rows.tsv", "--max-input-size", "-1"},
     like(
         R"(^recipient-ingest: --max-input-size takes a size from 1 byte to under 16EiB [^\n]*, not "-1"\n)")},
    {"max_input_size_of_16_exbibytes",
     {"short_rows.tsv", "--max-input-size", "16EiB"},
     like(
         R"(^recipient-ingest: --max-input-size takes a size [^\n]*, not "16EiB"\n)")},
    {"max_input_size_overflows",
     {"short_rows.tsv", "--max-input-size", "99999999999999999999"},
     like(
         R"(^recipient-ingest: --max-input-size takes a size [^\n]*, not "99999999999999999999"\n)")},
    {"max_removed_over_all",
     {"short_rows.tsv", "--max-removed", "101%"},
     starts("recipient-ingest: --max-removed takes a count or a percentage "
            "from 0% to 100%")},
    // Reading errors: the place, one bounded line.
    {"rows_endless",
     {"/dev/zero", "--format", "tsv", "--max-input-size", "64KiB"},
     is("/dev/zero: too large: 65537 bytes read so far, more than the limit of "
        "65536 bytes (--max-input-size)\n")},
    {"previous_endless",
     {"short_rows.tsv", "--previous", "/dev/zero", "--max-input-size", "65536"},
     starts("/dev/zero: too large: 65537 bytes read so far, more than the "
            "limit of 65536 bytes")},
    {"rows_file_over_limit",
     {"short_rows.tsv", "--max-input-size", "10"},
     like(
         R"(^short_rows\.tsv: too large: [0-9]+ bytes read so far, more than the limit of 10 bytes)")},
    {"previous_empty",
     {"short_rows.tsv", "--previous", "prev_empty.json"},
     is("prev_empty.json:1:1: no JSON value in the file\n")},
    {"previous_cut_in_string",
     {"short_rows.tsv", "--previous", "prev_cut_string.json"},
     is("prev_cut_string.json:2:43: a string is not closed by the end of the "
        "file\n")},
    {"previous_raw_control",
     {"short_rows.tsv", "--previous", "prev_raw_control.json"},
     is("prev_raw_control.json:2:23: a control character inside a string is "
        "not escaped\n")},
    {"previous_without_recipients",
     {"short_rows.tsv", "--previous", "prev_no_recipients.json"},
     is("prev_no_recipients.json:1:1: the document has no \"recipients\" "
        "member\n")},
    {"previous_ignored_member_not_json",
     {"short_rows.tsv", "--previous", "prev_bad_ignored.json"},
     is("prev_bad_ignored.json:2:15: bad JSON in member \"warnings\"\n")},
    {"long_column_name_is_cut",
     {"long_dup.tsv"},
     like(
         R"(^long_dup\.tsv:1: column "c{200}"… appears twice in the header\n$)")},
    {"control_character_in_file_name_is_escaped",
     {"no\tsuch.tsv"},
     is("\"no\\tsuch.tsv\": no such file\n")},
};

// A pipe, a FIFO or a process substitution can be read only once: every
// check runs on the bytes the reader took.
struct ShellRow {
  // Used as it stands, with no prefix added, unlike the names of ErrorRow. The struct serves two
  // tables, READ_ONCE and CLOSED_STDIN, whose builders expect opposite outcomes.
  std::string_view name;  // the test is recipient_ingest.<name>
  // A whole command line, needed where plain arguments cannot express the redirections and FIFOs.
  // Process substitution, <(...), is not part of POSIX sh, so the shell that runs these must be
  // one that has it, such as bash. "$TOOL" stands for the program under test and is quoted in case
  // its path has spaces.
  std::string_view shell;
};

// Opening a FIFO to write blocks until a reader opens it, so each cat runs in the background; in
// the foreground it would wait for a tool that had not started. A second read of such an input
// would not see the bytes again, so a tool that opened it twice would fail here. The last row
// compares an export with itself, hence 0 new, 0 changed and 0 removed. It is judged by that
// summary line, matched whole by grep -qx, and then copies the expected report over out.json to
// meet the comparison all rows share.
const std::vector<ShellRow> READ_ONCE = {
    {"input_from_a_process_substitution_is_read_once",
     R"("$TOOL" --format tsv <(cat export.tsv) --previous <(cat snapshot.json) --output out.json)"},
    {"input_from_a_fifo_is_read_once",
     R"(mkfifo rows prev && { cat export.tsv > rows & cat snapshot.json > prev & } && "$TOOL" --format tsv rows --previous prev --output out.json)"},
    {"input_from_a_dev_stdin_is_read_once",
     R"("$TOOL" --format tsv /dev/stdin --previous snapshot.json --output out.json < export.tsv)"},
    {"input_from_a_previous_export_from_a_fifo_is_read_once",
     R"(mkfifo prev && { cat export.tsv > prev & } && "$TOOL" --previous prev --previous-format tsv export.tsv --summary --output out.json 2> summary.txt && grep -qx '0 new, 0 changed, 0 removed, 1 warning' summary.txt && cp expected_report.json out.json)"},
};

// The rows differ only in how the bytes arrive, so one set of files and one expected document
// serve them all. The commands use the bare names export.tsv and snapshot.json; a new row that
// needs another file must have it added to this list.
ToolCase read_once_case(const ShellRow& row) {
  // The parts of a command are joined by &&, so a failing mkfifo or grep ends it with a status
  // other than 0 and fails the case, even before the documents are compared. expected_report.json
  // is listed as an input because the comparison and the last row's cp both need it.
  return {.name = std::string(row.name),
          .files = {"examples/export.tsv", "examples/snapshot.json",
                    "data/expected_report.json"},
          .shell = row.shell,
          .status = 0,
          .same = {{"out.json", "expected_report.json"}}};
}

// Standard input closed at start is no input for "-", whichever reads it.
const std::vector<ShellRow> CLOSED_STDIN = {
    {"closed_stdin_is_no_input_for_rows",
     R"("$TOOL" --format tsv --previous snapshot.json - --write-snapshot snapshot.json <&-)"},
    {"closed_stdin_is_no_input_for_previous",
     R"("$TOOL" --previous - export.tsv --write-snapshot snapshot.json <&-)"},
};

// <&- closes descriptor 0 before the tool starts, which is not the same as an empty input: an
// empty stream can be read and gives end of file, while here there is nothing to read from. The
// same message is expected whether "-" stands for the rows or for --previous.
ToolCase closed_stdin_case(const ShellRow& row) {
  // snapshot.json is copied in and is also the target of --write-snapshot, so it cannot be listed
  // as absent; it goes under keep, as a refused run must not cost the user the previous snapshot.
  // The dot in "snapshot.json.*" makes the pattern match names that continue after snapshot.json,
  // such as a temporary file, but not the snapshot itself.
  return {.name = std::string(row.name),
          .files = {"examples/export.tsv", "examples/snapshot.json"},
          .shell = row.shell,
          .status = 2,
          .out = {is("")},
          .err = {is("recipient-ingest: standard input is closed; nothing to "
                     "read for -\n")},
          .absent = {"snapshot.json.*"},
          .keep = {"snapshot.json"}};
}

// Carriage returns: a line end only in CRLF or in a CR-only file. A bare CR
// in a header name or a cell, quoted or not, stays in its text; splitting
// there would make a phantom column and shift every later row id.
struct CarriageReturnRow {
  std::string_view name;    // the test is recipient_ingest.<name>
  // Must begin with "data/": carriage_return_case lists the file under this path and cuts that
  // many characters off to get the name for the command line.
  std::string_view file;    // in the tests' data
  // Ties the row id, the user name and the key together. [^\n]* cannot cross a line, so all three
  // must stand in one record's line and not be gathered from two. \\r in the pattern matches a
  // backslash and an r, the escaped form in which JSON text shows a carriage return.
  std::string_view first;   // a pattern for the first row's record
  // Guards the numbering: had the first row been split at its carriage return, the record with
  // this row's user name would no longer have the id "2".
  std::string_view second;  // and for the second's
};

// The first file has the bare carriage return in its key, which must come out as A\rB in one
// piece; the second has it in the user name, u\r1, with the key after it still in its own column.
// In the third, carriage returns end the lines, and yet the one inside the first key must stay
// text. In all three the second row keeps the id "2".
const std::vector<CarriageReturnRow> CARRIAGE_RETURNS = {
    {"bare_cr_in_tsv_cell_and_header", "data/cr_in_cell.tsv",
     R"("source_row_id": "1", "discord_username": "u1", [^\n]*"recipient_key": "A\\rB")",
     R"("source_row_id": "2", "discord_username": "u2", [^\n]*"recipient_key": "C")"},
    {"bare_cr_in_csv_cell_on_a_quoted_line", "data/cr_in_cell.csv",
     R"("source_row_id": "1", "discord_username": "u\\r1", [^\n]*"recipient_key": "A")",
     R"("source_row_id": "2", "discord_username": "u2", [^\n]*"recipient_key": "B")"},
    {"cr_only_line_ends_still_end_lines", "data/cr_only.csv",
     R"("source_row_id": "1", "discord_username": "u1", [^\n]*"recipient_key": "A\\rB")",
     R"("source_row_id": "2", "discord_username": "u2", [^\n]*"recipient_key": "C")"},
};

// Checks both sides of a split: the two real rows must come out with their texts whole, and no row
// "3" may appear, neither in the document nor among the messages on standard error. No --output is
// given, so the document is read from standard output.
ToolCase carriage_return_case(const CarriageReturnRow& row) {
  // "data/" is five characters, so "data/cr_only.csv" gives "cr_only.csv". substr cuts by length
  // and does not look at the prefix, so a path from another directory would lose its first five
  // characters all the same. The result is a view into the same literal, not into a temporary
  // string, and so does not dangle.
  return {.name = std::string(row.name),
          .files = {row.file},
          .args = {row.file.substr(std::string_view("data/").size())},
          .status = 0,
          .out = {like(row.first), like(row.second),
                  lacks("\"source_row_id\": \"3\"")},
          .err = {lacks("\"source_row_id\": \"3\"")}};
}

// Cases that share no builder, each a lambda that makes its ToolCase when called. The
// address-space limits are in bytes: 209715200 is 200 MiB and 230686720 is 220 MiB. 100MiB is
// 104857600, so the endless stream must be reported at 104857601, one byte past it. 15EiB is the
// largest whole number of that unit below 2 to the 64th. For the closed standard output, the
// expected document is made first by a run with the descriptor open, and the snapshot must equal
// it, which a document written twice would not.
constexpr MakeRow ROWS[] = {
    // The largest unit a size takes, short of what a size_t holds.
    [] -> ToolCase {
      return {.name = "max_input_size_takes_exbibytes",
              .files = {"data/export.csv", "data/expected_fresh.json"},
              .args = {"export.csv", "--output", "out.json", "--max-input-size",
                       "15EiB"},
              .status = 0,
              .same = {{"out.json", "expected_fresh.json"}}};
    },
    [] -> ToolCase {
      return {.name = "stdin_needs_and_takes_a_format",
              .files = {"data/export.csv", "data/expected_fresh.json"},
              .args = {"--format", "csv", "-", "--output", "out.json"},
              .input = "export.csv",
              .status = 0,
              .same = {{"out.json", "expected_fresh.json"}}};
    },
    // The files people have: a spreadsheet's CSV with ';' between cells, an
    // export in Windows-1252.
    [] -> ToolCase {
      return {
          .name = "semicolons_found_from_the_header",
          .files = {"data/semicolon.csv"},
          .args = {"semicolon.csv"},
          .status = 0,
          .out = {like(
              R"("recipient_key": "adal", [^\n]*"purpose": "Reading; screen")")}};
    },
    [] -> ToolCase {
      return {.name = "delimiter_given",
              .files = {"data/colon.txt"},
              .args = {"colon.txt", "--format", "csv", "--delimiter", ":"},
              .status = 0,
              .out = {like(
                  R"("recipient_key": "Grace", [^\n]*"purpose": "Driving")")}};
    },
    [] -> ToolCase {
      return {.name = "encoding_converted",
              .files = {"data/bad_utf8.tsv"},
              .args = {"bad_utf8.tsv", "--encoding", "WINDOWS-1252"},
              .status = 0,
              .out = {has("\"recipient_key\": \"bad\"")}};
    },
    [] -> ToolCase {
      return {.name = "short_rows_lack_columns_and_empty_cells_are_present",
              .files = {"data/short_rows.tsv"},
              .args = {"short_rows.tsv"},
              .status = 0,
              .out = {has("\"source_row_id\": \"1\", \"discord_username\": "
                          "null, "
                          "\"discord_user_id\": null"),
                      has("\"source_row_id\": \"2\", \"discord_username\": "
                          "\"\", "
                          "\"discord_user_id\": null"),
                      has("\"source_row_id\": \"3\", \"discord_username\": "
                          "\"t\", "
                          "\"discord_user_id\": \"3\"")}};
    },
    [] -> ToolCase {
      return {.name = "jsonl_column_left_out_is_absent",
              .files = {"data/sparse.jsonl"},
              .args = {"sparse.jsonl"},
              .status = 0,
              .out = {has("\"source_row_id\": \"r1\", "
                          "\"discord_username\": null"),
                      has("\"source_row_id\": \"r2\", "
                          "\"discord_username\": \"\", "
                          "\"discord_user_id\": \"9\"")}};
    },
    [] -> ToolCase {
      return {.name = "id_column_names_the_rows",
              .files = {"examples/export.tsv"},
              .args = {"--id-column", "Title", "export.tsv"},
              .status = 0,
              .out = {has("{\"row_id\": \"\", \"message\": \"missing Title"),
                      has("\"source_row_id\": \"Ada Lovelace\"")}};
    },
    [] -> ToolCase {
      return {.name = "unreadable_file_is_unauthorized",
              .files = {"data/short_rows.tsv"},
              .args = {"short_rows.tsv", "--output", "out.json"},
              .status = 2,
              .out = {is("")},
              .err = {is("short_rows.tsv: not allowed to read the file\n")},
              .absent = {"out.json"},
              .unreadable = "short_rows.tsv"};
    },
    // Every member must be JSON, but any JSON will do, 1e999 included.
    [] -> ToolCase {
      return {.name = "previous_document_with_any_json_in_ignored_members",
              .files = {"data/prev_any_ignored.json", "data/short_rows.tsv"},
              .args = {"--previous", "prev_any_ignored.json", "short_rows.tsv",
                       "--summary"},
              .status = 0,
              .err = {is("3 new, 0 changed, 0 removed, 0 warnings\n")}};
    },
    // A descriptor closed at start would be the next file the tool opens: the
    // temporary snapshot became standard output and got the document twice, a
    // previous snapshot became standard input and "-" read it again.
    [] -> ToolCase {
      return {.name = "closed_stdout_leaves_the_snapshot_whole",
              .files = {"examples/export.tsv"},
              .prepare = R"("$TOOL" export.tsv --output expected.json)",
              .shell = R"("$TOOL" export.tsv --write-snapshot snap.json >&-)",
              .status = 0,
              .same = {{"snap.json", "expected.json"}}};
    },
    // Memory running out is reported, not an abort: a 60 MB export under an
    // address-space limit of 200 MB. Sanitizers reserve far more address space
    // than that for themselves, so only plain builds run it.
    [] -> ToolCase {
      return {
          .name = "out_of_memory_is_an_error",
          .prepare =
              R"(awk -v ROWS=300000 -v VERSION=1 -f "$BENCH/make_export.awk" > big.tsv)",
          .shell =
              R"(prlimit --as=209715200 -- "$TOOL" big.tsv --output out.json --write-snapshot snap.json)",
          .status = 2,
          .out = {is("")},
          .err = {like(R"(^big.tsv: out of memory[^\n]*\n$)")},
          .absent = {"out.json", "snap.json*"},
          .needs = {"prlimit"},
          .plain_build_only = true};
    },
    // A stream is read up to its limit and no further: 100 MiB of /dev/zero
    // fits
    // in 220 MiB of address space. A buffer that doubled as it grew needed its
    // old and new selves at once, and ran out there.
    [] -> ToolCase {
      return {
          .name = "endless_stream_stops_at_the_limit",
          .shell =
              R"(prlimit --as=230686720 -- "$TOOL" --format tsv /dev/zero --max-input-size 100MiB --output out.json)",
          .status = 2,
          .out = {is("")},
          .err = {is("/dev/zero: too large: 104857601 bytes read so far, more "
                     "than the limit of 104857600 bytes "
                     "(--max-input-size)\n")},
          .absent = {"out.json"},
          .needs = {"prlimit"},
          .plain_build_only = true};
    },
};

}  // namespace

// Adds the cases that stand alone first, then the tables, each through its own builder. The
// vectors are filled during static initialization, so a call from another file's static
// initializer may find them still empty. A new table has no effect until a loop for it is added
// here.
void add_inputs_cases(std::vector<ToolCase>& rows) {
  // ROWS here is this file's own array. The unnamed namespace gives it internal linkage, so the
  // array of the same name among the GitHub cases does not clash with it.
  add_rows(rows, ROWS);
  for (const ShellRow& row : READ_ONCE) rows.push_back(read_once_case(row));
  // CLOSED_STDIN has the same row type as READ_ONCE, so the compiler would accept either builder
  // for either table. Only closed_stdin_case expects status 2 and the refusal; read_once_case
  // would ask for status 0 and a finished out.json.
  for (const ShellRow& row : CLOSED_STDIN) {
    rows.push_back(closed_stdin_case(row));
  }
  // These rows need a builder of their own because they expect success and look into the document,
  // where error_case wants status 2 and an empty standard output.
  for (const CarriageReturnRow& row : CARRIAGE_RETURNS) {
    rows.push_back(carriage_return_case(row));
  }
  // The loop holds a reference, but error_case takes its row by value, so each call copies one row
  // and extends the copy; INPUT_ERRORS itself stays as written.
  for (const ErrorRow& row : INPUT_ERRORS) rows.push_back(error_case(row));
}

}  // namespace service::tools::tool_test
