// recipient-ingest as a person runs it: each row runs the built tool in a
// fresh folder and checks its exit status, what it prints and the files it
// leaves (see tool_case.hpp). Each row is the CTest test
// recipient_ingest.<name>.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tool_case.hpp"

namespace service::tools::tool_test {
namespace {

// A run that fails with status 2, says why in one line on standard error and
// writes neither the output nor the snapshot. Every file of the tests' data
// is there to be named.
struct ErrorRow {
  std::string_view name;  // the test is recipient_ingest.error_<name>
  Texts args;
  Check message;
};

ToolCase error_case(ErrorRow row) {
  row.args.insert(row.args.end(),
                  {"--output", "out.json", "--write-snapshot", "snap.json"});
  return {.name = "error_" + std::string(row.name),
          .files = {"data/*"},
          .args = std::move(row.args),
          .status = 2,
          .out = {is("")},
          .err = {row.message},
          .absent = {"out.json", "snap.json*"}};
}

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

// A usage error of --github, before any request: no token is needed to see
// it.
struct GitHubProjectRow {
  std::string_view name;  // the test is recipient_ingest.github_project_<name>
  std::string_view project;
  Check message;
};

ToolCase github_project_case(GitHubProjectRow row) {
  return {.name = "github_project_" + std::string(row.name),
          .args = {"--github", row.project, "--output", "out.json"},
          .unset_env = {"GH_TOKEN", "GITHUB_TOKEN"},
          .status = 2,
          .out = {is("")},
          .err = {row.message},
          .absent = {"out.json"}};
}

const std::vector<GitHubProjectRow> GITHUB_PROJECT_ERRORS = {
    {"no_slash", "octo",
     starts("recipient-ingest: --github takes OWNER/NUMBER, such as "
            "octo-org/5, or the project's URL")},
    {"no_number", "octo/",
     starts("recipient-ingest: --github takes OWNER/NUMBER")},
    {"no_owner", "/5", starts("recipient-ingest: --github takes OWNER/NUMBER")},
    {"two_slashes", "octo/1/2",
     starts("recipient-ingest: --github takes OWNER/NUMBER")},
    {"url_of_a_repository", "https://github.com/octo/app",
     starts("recipient-ingest: --github takes OWNER/NUMBER")},
    {"number_zero", "o/0",
     starts("recipient-ingest: --github: the project number must be a whole "
            "number from 1 to 2147483647, not \"0\"")},
    {"number_negative", "o/-1",
     like(
         R"(^recipient-ingest: --github: the project number must be [^\n]*, not "-1")")},
    {"number_fraction", "o/1.5",
     like(
         R"(^recipient-ingest: --github: the project number must be [^\n]*, not "1.5")")},
    {"number_too_large", "o/99999999999999999999",
     like(
         R"(^recipient-ingest: --github: the project number must be [^\n]*, not "99999999999999999999")")},
    {"owner_not_a_login", "a b/7",
     starts("recipient-ingest: --github: \"a b\" is not a GitHub login")},
};

// The bounds of a read from GitHub, each refused out of its range before any
// token is looked for.
struct GitHubBoundRow {
  std::string_view name;  // the test is recipient_ingest.github_<name>
  Texts args;
  Check message;
};

ToolCase github_bound_case(GitHubBoundRow row) {
  Texts args = {"--github", "octo/1"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  args.insert(args.end(), {"--output", "out.json"});
  return {.name = "github_" + std::string(row.name),
          .args = std::move(args),
          .status = 2,
          .out = {is("")},
          .err = {row.message},
          .absent = {"out.json"}};
}

const std::vector<GitHubBoundRow> GITHUB_BOUNDS = {
    {"timeout_out_of_range_0",
     {"--timeout", "0"},
     starts("recipient-ingest: --timeout takes seconds from 0.1 to 600, not "
            "\"0\"\n")},
    {"timeout_out_of_range_ten",
     {"--timeout", "ten"},
     starts("recipient-ingest: --timeout takes seconds from 0.1 to 600, not "
            "\"ten\"\n")},
    {"deadline_out_of_range_0_5",
     {"--deadline", "0.5"},
     starts("recipient-ingest: --deadline takes seconds from 1 to 86400, not "
            "\"0.5\"\n")},
    {"deadline_out_of_range_1e9",
     {"--deadline", "1e9"},
     starts("recipient-ingest: --deadline takes seconds from 1 to 86400, not "
            "\"1e9\"\n")},
    {"max-points_out_of_range_0",
     {"--max-points", "0"},
     starts("recipient-ingest: --max-points takes a whole number from 1 to "
            "1000000, not \"0\"\n")},
    {"max-points_out_of_range_2_5",
     {"--max-points", "2.5"},
     starts("recipient-ingest: --max-points takes a whole number from 1 to "
            "1000000, not \"2.5\"\n")},
    {"timeout_empty_is_refused",
     {"--timeout", ""},
     starts("recipient-ingest: --timeout takes seconds from 0.1 to 600, not "
            "\"\"\n")},
};

// A file a command writes that would be the store, a file SQLite keeps
// beside it, or another SQLite database: refused, by what the path leads to
// and before anything is written, by every command.
struct OverwriteRow {
  std::string_view name;  // the test is recipient_ingest.refuses_<name>
  Texts args;
  std::string_view message;  // the whole of standard error
};

ToolCase overwrite_case(OverwriteRow row) {
  return {
      .name = "refuses_" + std::string(row.name),
      .files = {"examples/export.tsv"},
      .prepare =
          R"("$TOOL" --store s.db --init-store export.tsv --output /dev/null && ln -s s.db link.db && cp s.db other.db && printf '\x37\x7f\x06\x82 frames' > left.db-wal)",
      .args = std::move(row.args),
      .status = 2,
      .out = {is("")},
      .err = {is(row.message)},
      .absent = {"s.db-*", "*.json", "*.lock", "*.tmp-*", "*.deliveries*"},
      .keep = {"s.db", "other.db"}};
}

const std::vector<OverwriteRow> OVERWRITES = {
    {"history_output_that_is_the_store",
     {"history", "--store", "s.db", "--output", "s.db"},
     "recipient-ingest: --output s.db names the same file as --store s.db\n"},
    {"export_output_that_links_to_the_store",
     {"store", "export", "--store", "s.db", "--output", "link.db"},
     "recipient-ingest: --output link.db names the same file as --store "
     "s.db\n"},
    {"run_output_that_is_the_store_wal",
     {"--store", "s.db", "export.tsv", "--output", "s.db-wal"},
     "recipient-ingest: --output s.db-wal names the same file as the -wal "
     "file of --store s.db\n"},
    {"history_output_that_is_the_linked_store_shm",
     {"history", "--store", "link.db", "--output", "./s.db-shm"},
     "recipient-ingest: --output ./s.db-shm names the same file as the -shm "
     "file of --store link.db\n"},
    {"serve_journal_that_is_the_store_wal",
     {"serve", "--github", "octo-org/5", "--store", "s.db", "--journal",
      "s.db-wal", "--webhook-secret-file", "secret"},
     "recipient-ingest: --journal s.db-wal names the same file as the -wal "
     "file of --store s.db\n"},
    {"snapshot_over_a_store",
     {"--write-snapshot", "s.db", "export.tsv"},
     "recipient-ingest: --write-snapshot s.db is a SQLite database, which the "
     "tool never writes over\n"},
    // A WAL that a run left without a checkpoint holds its last commits.
    {"snapshot_over_a_wal_left_behind",
     {"--write-snapshot", "left.db-wal", "export.tsv"},
     "recipient-ingest: --write-snapshot left.db-wal is a SQLite WAL, which "
     "the tool never writes over\n"},
    {"export_output_over_another_database",
     {"store", "export", "--store", "s.db", "--output", "other.db"},
     "recipient-ingest: --output other.db is a SQLite database, which the "
     "tool never writes over\n"},
    // Written in place (a path under /proc), not replaced.
    {"output_in_place_over_a_database",
     {"export.tsv", "--output", "/proc/self/cwd/other.db"},
     "recipient-ingest: --output /proc/self/cwd/other.db is a SQLite "
     "database, which the tool never writes over\n"},
};

// "--name=" with nothing after it is refused, naming the option, in every
// command: CLI11 would take the next word for the value, and `--output=
// export.tsv old.tsv` would write the report over the rows.
struct EmptyValueRow {
  std::string_view name;  // the test is recipient_ingest.empty_value_<name>
  Texts args;
  std::string_view message;  // the whole of standard error
};

ToolCase empty_value_case(EmptyValueRow row) {
  return {.name = "empty_value_" + std::string(row.name),
          .files = {"examples/export.tsv"},
          .prepare = "cp export.tsv old.tsv",
          .args = std::move(row.args),
          .status = 2,
          .out = {is("")},
          .err = {is(row.message)},
          .absent = {"s.db*", "*.json"},
          .keep = {"export.tsv", "old.tsv"}};
}

const std::vector<EmptyValueRow> EMPTY_VALUES = {
    {"of_the_output",
     {"--output=", "export.tsv", "old.tsv"},
     "recipient-ingest: --output has no value after the =\n"
     "Run with --help for more information.\n"},
    {"of_max_removed",
     {"--max-removed=", "export.tsv", "--previous", "old.tsv"},
     "recipient-ingest: --max-removed has no value after the =\n"
     "Run with --help for more information.\n"},
    {"in_history",
     {"history", "--store=", "old.tsv"},
     "recipient-ingest: --store has no value after the =\n"
     "Run with --help for more information.\n"},
    {"in_store_export",
     {"store", "export", "--store", "s.db", "--output=", "old.tsv"},
     "recipient-ingest: --output has no value after the =\n"
     "Run with --help for more information.\n"},
    {"in_store_import",
     {"store", "import", "old.tsv", "--store", "s.db", "--wait-lock=", "1"},
     "recipient-ingest: --wait-lock has no value after the =\n"
     "Run with --help for more information.\n"},
    {"in_serve",
     {"serve", "--github", "octo-org/5", "--store", "s.db",
      "--webhook-secret-file", "secret", "--journal=", "old.tsv"},
     "recipient-ingest: --journal has no value after the =\n"
     "Run with --help for more information.\n"},
};

// A first word a few edits from a command's name is that command, mistyped,
// not rows to read; two exports are compared through --previous.
struct WrongWordRow {
  std::string_view name;  // the test is recipient_ingest.wrong_word_<name>
  Texts args;
  std::string_view message;  // the whole of standard error
};

ToolCase wrong_word_case(WrongWordRow row) {
  return {.name = "wrong_word_" + std::string(row.name),
          .files = {"examples/export.tsv"},
          .prepare = "cp export.tsv old.tsv",
          .args = std::move(row.args),
          .status = 2,
          .out = {is("")},
          .err = {is(row.message)},
          .absent = {"s.db*", "*.json"}};
}

const std::vector<WrongWordRow> WRONG_WORDS = {
    {"history_transposed",
     {"histroy", "--store", "s.db"},
     "recipient-ingest: unknown command histroy; did you mean history?\n"
     "Run with --help for more information.\n"},
    {"store_short_before_its_command",
     {"stor", "export", "--store", "s.db"},
     "recipient-ingest: unknown command stor; did you mean store?\n"
     "Run with --help for more information.\n"},
    {"serve_with_its_options",
     {"serv", "--github", "octo-org/5", "--store", "s.db"},
     "recipient-ingest: unknown command serv; did you mean serve?\n"
     "Run with --help for more information.\n"},
    {"store_command_transposed",
     {"store", "exprot", "--store", "s.db"},
     "recipient-ingest: unknown command store exprot; did you mean store "
     "export?\n"
     "Run with --help for more information.\n"},
    {"store_without_its_command",
     {"store", "--store", "s.db"},
     "recipient-ingest: A subcommand is required\n"
     "Run with --help for more information.\n"},
    // A word that names a file by its extension is rows, whatever it is near.
    {"with_an_extension_is_rows",
     {"history.txt"},
     "recipient-ingest: cannot tell the format of history.txt from its name; "
     "give --format tsv, csv or jsonl\n"
     "Run with --help for more information.\n"},
    {"far_from_every_command_is_rows",
     {"export"},
     "recipient-ingest: cannot tell the format of export from its name; give "
     "--format tsv, csv or jsonl\n"
     "Run with --help for more information.\n"},
    {"two_exports",
     {"old.tsv", "export.tsv"},
     "recipient-ingest: ROWS is one file, and export.tsv is a second; to "
     "compare two exports, give the earlier as --previous: recipient-ingest "
     "--previous old.tsv export.tsv\n"
     "Run with --help for more information.\n"},
    {"three_exports",
     {"old.tsv", "export.tsv", "old.tsv"},
     "recipient-ingest: The following arguments were not expected: old.tsv "
     "export.tsv\n"
     "Run with --help for more information.\n"},
    {"second_rows_beside_previous",
     {"--previous", "old.tsv", "export.tsv", "old.tsv"},
     "recipient-ingest: The following argument was not expected: old.tsv\n"
     "Run with --help for more information.\n"},
};

// A file given for what it is not is told what was expected: a snapshot
// where an export was given, a store where a directory was; and a JSON
// snapshot, which --encoding does not read, is not offered it.
struct MisgivenRow {
  std::string_view name;  // the test is recipient_ingest.misgiven_<name>
  std::string_view prepare;
  Texts args;
  std::string_view message;  // the whole of standard error
};

ToolCase misgiven_case(MisgivenRow row) {
  return {.name = "misgiven_" + std::string(row.name),
          .files = {"examples/export.tsv"},
          .prepare = row.prepare,
          .args = std::move(row.args),
          .status = 2,
          .out = {is("")},
          .err = {is(row.message)},
          .absent = {"new.db*", "dir.db?*", "out.json"}};
}

constexpr std::string_view LATIN_SNAPSHOT =
    R"(printf '{"recipients": [\n{"title": "\xe9"}]}' > snap.json)";

const std::vector<MisgivenRow> MISGIVEN = {
    {"export_to_store_import",
     {},
     {"store", "import", "export.tsv", "--store", "new.db"},
     "export.tsv:6:85: a control character inside a string is not escaped; "
     "expected a snapshot: the JSON document this tool writes, or a JSON "
     "array of recipients\n"},
    {"export_as_previous_by_its_name",
     "printf 'Title\\tStatus\\nA\\tB\\n' > old.txt",
     {"export.tsv", "--previous", "old.txt", "--output", "out.json"},
     "old.txt:1:1: bad JSON (The JSON document has an improper structure: "
     "missing or superfluous commas, braces, missing keys, etc.); expected a "
     "snapshot: the JSON document this tool writes, or a JSON array of "
     "recipients\n"},
    {"snapshot_in_windows_1252_to_import",
     LATIN_SNAPSHOT,
     {"store", "import", "snap.json", "--store", "new.db"},
     "snap.json:2:12: not valid UTF-8 (byte 0xE9, \"é\" in WINDOWS-1252); "
     "JSON is UTF-8: convert it with `iconv -f WINDOWS-1252 -t UTF-8` (or the "
     "encoding's name)\n"},
    {"snapshot_in_windows_1252_as_previous",
     LATIN_SNAPSHOT,
     {"export.tsv", "--previous", "snap.json", "--output", "out.json"},
     "snap.json:2:12: not valid UTF-8 (byte 0xE9, \"é\" in WINDOWS-1252); "
     "JSON is UTF-8: convert it with `iconv -f WINDOWS-1252 -t UTF-8` (or the "
     "encoding's name)\n"},
    {"directory_as_the_store_of_a_run",
     "mkdir dir.db",
     {"--store", "dir.db", "export.tsv", "--output", "out.json"},
     "dir.db: is a directory, not a store; give the store's file\n"},
    {"directory_as_the_store_to_make",
     "mkdir dir.db",
     {"--store", "dir.db", "--init-store", "export.tsv", "--output",
      "out.json"},
     "dir.db: is a directory, not a store; give the store's file\n"},
    {"directory_as_the_store_of_history",
     "mkdir dir.db",
     {"history", "--store", "dir.db"},
     "dir.db: is a directory, not a store; give the store's file\n"},
    {"directory_as_the_store_to_export",
     "mkdir dir.db",
     {"store", "export", "--store", "dir.db"},
     "dir.db: is a directory, not a store; give the store's file\n"},
};

// Each row is a function of its own: one initialiser of them all took the
// compiler minutes under the sanitizers.
using MakeRow = ToolCase (*)();
const MakeRow
    CASES[] =
        {
            // --- the worked example, each format, the round trip
            // ---------------------
            [] -> ToolCase {
              return {
                  .name = "example_gives_the_expected_report_twice",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report.json"},
                  .prepare =
                      R"("$TOOL" --previous snapshot.json export.tsv --output first.json)",
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--output", "second.json", "--summary",
                           "--fail-on-changes"},
                  .status = 1,
                  .out = {is("")},
                  .err = {is("1 new, 1 changed, 1 removed, 1 warning\n")},
                  .same = {{"first.json", "expected_report.json"},
                           {"second.json", "expected_report.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "csv_gives_the_same_report_as_tsv",
                  .files = {"data/export.csv", "data/expected_fresh.json"},
                  .args = {"export.csv", "--output", "out.json"},
                  .status = 0,
                  .same = {{"out.json", "expected_fresh.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "jsonl_gives_the_same_report_as_tsv",
                  .files = {"data/export.jsonl", "data/expected_fresh.json"},
                  .args = {"export.jsonl", "--output", "out.json"},
                  .status = 0,
                  .same = {{"out.json", "expected_fresh.json"}},
              };
            },
            // The largest unit a size takes, short of what a size_t holds.
            [] -> ToolCase {
              return {
                  .name = "max_input_size_takes_exbibytes",
                  .files = {"data/export.csv", "data/expected_fresh.json"},
                  .args = {"export.csv", "--output", "out.json",
                           "--max-input-size", "15EiB"},
                  .status = 0,
                  .same = {{"out.json", "expected_fresh.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "threads_leave_the_document_as_it_is",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report.json"},
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--output", "out.json", "--threads", "3"},
                  .status = 0,
                  .same = {{"out.json", "expected_report.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "stdin_needs_and_takes_a_format",
                  .files = {"data/export.csv", "data/expected_fresh.json"},
                  .args = {"--format", "csv", "-", "--output", "out.json"},
                  .input = "export.csv",
                  .status = 0,
                  .same = {{"out.json", "expected_fresh.json"}},
              };
            },
            // A pipe, a FIFO or a process substitution can be read only once:
            // every
            // check runs on the bytes the reader took.
            [] -> ToolCase {
              return {
                  .name = "input_from_a_process_substitution_is_read_once",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report.json"},
                  .shell =
                      R"("$TOOL" --format tsv <(cat export.tsv) --previous <(cat snapshot.json) --output out.json)",
                  .status = 0,
                  .same = {{"out.json", "expected_report.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "input_from_a_fifo_is_read_once",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report.json"},
                  .shell =
                      R"(mkfifo rows prev && { cat export.tsv > rows & cat snapshot.json > prev & } && "$TOOL" --format tsv rows --previous prev --output out.json)",
                  .status = 0,
                  .same = {{"out.json", "expected_report.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "input_from_a_dev_stdin_is_read_once",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report.json"},
                  .shell =
                      R"("$TOOL" --format tsv /dev/stdin --previous snapshot.json --output out.json < export.tsv)",
                  .status = 0,
                  .same = {{"out.json", "expected_report.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name =
                      "input_from_a_previous_export_from_a_fifo_is_read_once",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report.json"},
                  .shell =
                      R"(mkfifo prev && { cat export.tsv > prev & } && "$TOOL" --previous prev --previous-format tsv export.tsv --summary --output out.json 2> summary.txt && grep -qx '0 new, 0 changed, 0 removed, 1 warning' summary.txt && cp expected_report.json out.json)",
                  .status = 0,
                  .same = {{"out.json", "expected_report.json"}},
              };
            },
            // The files people have: a spreadsheet's CSV with ';' between
            // cells, an
            // export in Windows-1252.
            [] -> ToolCase {
              return {
                  .name = "semicolons_found_from_the_header",
                  .files = {"data/semicolon.csv"},
                  .args = {"semicolon.csv"},
                  .status = 0,
                  .out = {like(
                      R"("recipient_key": "adal", [^\n]*"purpose": "Reading; screen")")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "delimiter_given",
                  .files = {"data/colon.txt"},
                  .args = {"colon.txt", "--format", "csv", "--delimiter", ":"},
                  .status = 0,
                  .out = {like(
                      R"("recipient_key": "Grace", [^\n]*"purpose": "Driving")")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "encoding_converted",
                  .files = {"data/bad_utf8.tsv"},
                  .args = {"bad_utf8.tsv", "--encoding", "WINDOWS-1252"},
                  .status = 0,
                  .out = {has("\"recipient_key\": \"bad\"")},
              };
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
                  .out = {has(
                      "\"changes\": {\n    \"new_recipients\": [],\n    "
                      "\"changed_recipients\": [],\n    "
                      "\"removed_recipients\": "
                      "[]\n  }")},
                  .err = {is("0 new, 0 changed, 0 removed, 1 warning\n")},
                  .same = {{"next.json", "first.json"}},
                  .absent = {"next.json.tmp-*"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "previous_as_a_plain_array_with_nulls",
                  .files = {"examples/export.tsv", "data/prev_array.json"},
                  .args = {"--previous", "prev_array.json", "export.tsv"},
                  .status = 0,
                  .out =
                      {has("\"removed_recipients\": [\"gone\"]"),
                       has("{\"key\": \"adal\", \"field\": \"source_row_id\", "
                           "\"watched\": true, \"old\": \"1\", \"new\": "
                           "\"6\"},\n    "
                           "{\"key\": \"adal\", \"field\": "
                           "\"discord_user_id\", "
                           "\"watched\": true, \"old\": null, \"new\": "
                           "\"1001\"},\n"),
                       has("{\"key\": \"adal\", \"row_ids\": [\"1\", \"6\"]}")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "short_rows_lack_columns_and_empty_cells_are_present",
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
                              "\"discord_user_id\": \"3\"")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "jsonl_column_left_out_is_absent",
                  .files = {"data/sparse.jsonl"},
                  .args = {"sparse.jsonl"},
                  .status = 0,
                  .out = {has("\"source_row_id\": \"r1\", "
                              "\"discord_username\": null"),
                          has("\"source_row_id\": \"r2\", "
                              "\"discord_username\": \"\", "
                              "\"discord_user_id\": \"9\"")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "id_column_names_the_rows",
                  .files = {"examples/export.tsv"},
                  .args = {"--id-column", "Title", "export.tsv"},
                  .status = 0,
                  .out =
                      {has("{\"row_id\": \"\", \"message\": \"missing Title"),
                       has("\"source_row_id\": \"Ada Lovelace\"")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "help_is_no_failure",
                  .args = {"--help"},
                  .status = 0,
                  .out =
                      {has("Usage: recipient-ingest [OPTIONS] [ROWS]\n"
                           "   or: recipient-ingest history [OPTIONS] [KEY]\n"
                           "   or: recipient-ingest store "
                           "import|export|backup"),
                       has("   or: recipient-ingest serve [OPTIONS]\n"),
                       has("--write-snapshot FILE"), has("--previous FILE"),
                       has("--max-removed N|P%"), has("--github OWNER/NUMBER"),
                       has("--token-file FILE"), has("\nExamples:\n"),
                       like(
                           R"(\nExit status:\n  0  done\n  1  done, and with --fail-on-changes[^\n]*\n  2  )")},
              };
            },
            // --- the reports for a person
            // --------------------------------------------
            // The snapshot is always the document, whatever the output gets.
            [] -> ToolCase {
              return {
                  .name = "text_report_and_the_snapshot_stays_the_document",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report.txt",
                            "data/expected_report.json"},
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--report", "text", "--color", "never", "--output",
                           "out.txt", "--write-snapshot", "snap.json",
                           "--summary"},
                  .status = 0,
                  .out = {is("")},
                  .err = {is("1 new, 1 changed, 1 removed, 1 warning\n")},
                  .same = {{"out.txt", "expected_report.txt"},
                           {"snap.json", "expected_report.json"}},
                  .absent = {"snap.json.tmp-*"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "text_report_in_colour",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report_color.txt"},
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--report", "TEXT", "--color", "always", "--output",
                           "out.txt"},
                  .status = 0,
                  .same = {{"out.txt", "expected_report_color.txt"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "markdown_report",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report.md"},
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--report", "markdown", "--color", "always",
                           "--output", "out.md"},
                  .status = 0,
                  .same = {{"out.md", "expected_report.md"}},
              };
            },
            // On a terminal the default is the coloured text, after the summary
            // line;
            // NO_COLOR turns the colour off. `script` gives the tool a
            // terminal. The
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
                  .needs = {"script"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "terminal_text_without_colour_under_no_color",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .shell =
                      R"(script -qec '"$TOOL" --previous snapshot.json export.tsv' /dev/null)",
                  .set_env = {"NO_COLOR=1"},
                  .unset_env = {"CLICOLOR_FORCE"},
                  .status = 0,
                  .out =
                      {like(
                           R"(^1 new, 1 changed, 1 removed, 1 warning\r?\n\r?\nNew \(1\))"),
                       unlike(R"(\[[0-9]+m)")},
                  .err = {unlike(R"(\[[0-9]+m)")},
                  .needs = {"script"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "terminal_text_without_colour_under_term_dumb",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .shell =
                      R"(script -qec '"$TOOL" --previous snapshot.json export.tsv' /dev/null)",
                  .set_env = {"TERM=dumb"},
                  .unset_env = {"NO_COLOR"},
                  .status = 0,
                  .out =
                      {like(
                           R"(^1 new, 1 changed, 1 removed, 1 warning\r?\n\r?\nNew \(1\))"),
                       unlike(R"(\[[0-9]+m)")},
                  .err = {unlike(R"(\[[0-9]+m)")},
                  .needs = {"script"},
              };
            },
            // CLICOLOR_FORCE colours a text report that goes to a pipe or a
            // file.
            [] -> ToolCase {
              return {
                  .name = "clicolor_force_colours_a_text_report_in_a_pipe",
                  .files = {"examples/export.tsv", "examples/snapshot.json",
                            "data/expected_report_color.txt"},
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--report", "text", "--output", "out.txt"},
                  .set_env = {"CLICOLOR_FORCE=1"},
                  .unset_env = {"NO_COLOR"},
                  .status = 0,
                  .same = {{"out.txt", "expected_report_color.txt"}},
              };
            },
            // --- a previous export instead of a snapshot
            // -----------------------------
            // Without --id-column the ids are row numbers, so re-ordered rows
            // change,
            // and the notices say why; with the titles as ids nothing but the
            // removal
            // shows.
            [] -> ToolCase {
              return {
                  .name = "two_exports_compared_with_row_numbers",
                  .files = {"data/before.export", "data/after.txt"},
                  .args = {"--previous", "before.export", "--previous-format",
                           "TSV", "--format", "Tsv", "after.txt",
                           "--fail-on-changes"},
                  .status = 1,
                  .out =
                      {has("\"changed_recipients\": [\"Ada\", \"Bea\"],\n    "
                           "\"removed_recipients\": [\"Cy\"]"),
                       like(
                           R"("notices": \[\n    \{"kind": "row_number_ids", "row_id": null, "key": null, "value": null, "message": "2 recipients changed only in source_row_id: [^\n]*--id-column or --github give stable ids"\}\n  \])")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "two_exports_compared_by_title",
                  .files = {"data/before.export", "data/after.txt"},
                  .args = {"--previous", "before.export", "--previous-format",
                           "tsv", "--format", "tsv", "--id-column", "Title",
                           "after.txt"},
                  .status = 0,
                  .out = {has("\"changed_recipients\": [],\n    "
                              "\"removed_recipients\": "
                              "[\"Cy\"]"),
                          has("\"notices\": []")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "previous_export_by_its_extension",
                  .files = {"examples/export.tsv", "data/export.jsonl"},
                  .args = {"--previous", "export.jsonl", "export.tsv",
                           "--summary", "--fail-on-changes"},
                  .status = 0,
                  .err = {is("0 new, 0 changed, 0 removed, 1 warning\n")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "profile_url_notices",
                  .files = {"data/odd_cells.tsv"},
                  .args = {"odd_cells.tsv"},
                  .status = 0,
                  .out =
                      {like(
                           R"(\{"kind": "profile_url", "row_id": "1", "key": "ada", "value": "https://gist.github.com/ada", "message": "profile URL [^\n]* is not on github.com [^\n]*; the key is [^\n]*ada[^\n]*"\})"),
                       has("{\"kind\": \"purpose_color\", \"row_id\": \"2\", "
                           "\"key\": "
                           "\"repo\", \"value\": \"Blue \""),
                       has("{\"kind\": \"profile_url\", \"row_id\": \"2\", "
                           "\"key\": "
                           "\"repo\""),
                       like(
                           R"("recipient_key": "repo", [^\n]*"purpose_color": "#ffffff")")},
              };
            },
            // --- a scheduled job's first run: no snapshot yet
            // ------------------------
            [] -> ToolCase {
              return {
                  .name = "first_run_without_a_snapshot_counts_as_a_change",
                  .files = {"examples/export.tsv"},
                  .prepare = R"("$TOOL" export.tsv --output fresh.json)",
                  .args = {"--previous", "snap.json", "--previous-missing-ok",
                           "--write-snapshot", "snap.json", "--summary",
                           "--fail-on-changes", "export.tsv", "--output",
                           "out.json"},
                  .status = 1,
                  .out = {is("")},
                  .err = {is("4 new, 0 changed, 0 removed, 1 warning\n")},
                  .same = {{"snap.json", "fresh.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "first_run_without_a_snapshot_unchanged_when_asked",
                  .files = {"examples/export.tsv"},
                  .prepare = R"("$TOOL" export.tsv --output fresh.json)",
                  .args = {"--previous", "snap.json", "--previous-missing-ok",
                           "--write-snapshot", "snap.json", "--summary",
                           "--fail-on-changes", "--first-run-unchanged",
                           "export.tsv", "--output", "out.json"},
                  .status = 0,
                  .out = {is("")},
                  .err = {is("4 new, 0 changed, 0 removed, 1 warning\n")},
                  .same = {{"snap.json", "fresh.json"}},
              };
            },
            // The cron recipe: the wrapper turns the exit status into mail
            // (output only
            // when something changed or failed). The kept report is private to
            // its
            // owner, as the snapshot is, whatever the umask cron runs the job
            // with.
            [] -> ToolCase {
              return {
                  .name = "cron_wrapper_first_run_mails_the_report",
                  .files = {"examples/export.tsv"},
                  .prepare =
                      R"(cp export.tsv again.tsv && "$TOOL" export.tsv --output /dev/null --write-snapshot seen.json)",
                  .shell =
                      R"(umask 022; RECIPIENT_INGEST="$TOOL" exec sh "$EXAMPLES/cron/recipient-ingest-cron" . export.tsv)",
                  .status = 1,
                  .out = {starts(
                      "4 new, 0 changed, 0 removed, 1 warning\n\nNew (4)")},
                  .modes = {{"report.txt", "600"}},
              };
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
                  .modes = {{"report.txt", "600"}},
              };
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
                  .err = {is("")},
              };
            },
            // --- --max-removed: over the limit nothing is written
            // --------------------
            // The snapshot of the example knows 4 keys (5 records);
            // one_recipient.tsv
            // keeps one of them, so 3 would go.
            [] -> ToolCase {
              return {
                  .name = "max_removed_2",
                  .files = {"examples/export.tsv", "data/one_recipient.tsv"},
                  .prepare =
                      R"("$TOOL" export.tsv --write-snapshot snap.json --output old.json)",
                  .args = {"--previous", "snap.json", "one_recipient.tsv",
                           "--max-removed", "2", "--write-snapshot",
                           "snap.json", "--output", "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "recipient-ingest: would remove 3 of 4 recipients, more "
                      "than 2; nothing was written\n")},
                  .same = {{"snap.json", "old.json"}},
                  .absent = {"out.json", "snap.json.tmp-*"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "max_removed_3",
                  .files = {"examples/export.tsv", "data/one_recipient.tsv"},
                  .prepare =
                      R"("$TOOL" export.tsv --write-snapshot snap.json --output old.json)",
                  .args = {"--previous", "snap.json", "one_recipient.tsv",
                           "--max-removed", "3", "--write-snapshot",
                           "snap.json", "--output", "out.json"},
                  .status = 0,
                  .absent = {"snap.json.tmp-*"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "max_removed_74pc",
                  .files = {"examples/export.tsv", "data/one_recipient.tsv"},
                  .prepare =
                      R"("$TOOL" export.tsv --write-snapshot snap.json --output old.json)",
                  .args = {"--previous", "snap.json", "one_recipient.tsv",
                           "--max-removed", "74%", "--write-snapshot",
                           "snap.json", "--output", "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "recipient-ingest: would remove 3 of 4 recipients, more "
                      "than 74%; nothing was written\n")},
                  .same = {{"snap.json", "old.json"}},
                  .absent = {"out.json", "snap.json.tmp-*"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "max_removed_75pc",
                  .files = {"examples/export.tsv", "data/one_recipient.tsv"},
                  .prepare =
                      R"("$TOOL" export.tsv --write-snapshot snap.json --output old.json)",
                  .args = {"--previous", "snap.json", "one_recipient.tsv",
                           "--max-removed", "75%", "--write-snapshot",
                           "snap.json", "--output", "out.json"},
                  .status = 0,
                  .absent = {"snap.json.tmp-*"},
              };
            },
            // --- errors in other forms than INPUT_ERRORS and
            // GITHUB_PROJECT_ERRORS ---
            // Values that a shell would need quoted: empty, a leading space.
            [] -> ToolCase {
              return {
                  .name = "error_max_removed_empty",
                  .files = {"data/short_rows.tsv"},
                  .args = {"--max-removed", "", "short_rows.tsv", "--output",
                           "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts("recipient-ingest: --max-removed takes a "
                                 "count or a percentage")},
                  .absent = {"out.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "error_wait_lock_empty",
                  .files = {"data/short_rows.tsv"},
                  .args = {"--wait-lock", "", "short_rows.tsv", "--output",
                           "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts(
                      "recipient-ingest: --wait-lock takes seconds from 0 to "
                      "86400, not \"\"")},
                  .absent = {"out.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "error_wait_lock_space_and_sign",
                  .files = {"data/short_rows.tsv"},
                  .args = {"--wait-lock", " -1", "short_rows.tsv", "--output",
                           "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts(
                      "recipient-ingest: --wait-lock takes seconds from 0 to "
                      "86400, not \" -1\"")},
                  .absent = {"out.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "error_delimiter_empty",
                  .files = {"data/short_rows.tsv"},
                  .args = {"--delimiter", "", "short_rows.tsv", "--output",
                           "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {like(
                      R"(^recipient-ingest: --delimiter takes one character [^\n]*; not "")")},
                  .absent = {"out.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "error_encoding_empty",
                  .files = {"data/short_rows.tsv"},
                  .args = {"--encoding", "", "short_rows.tsv", "--output",
                           "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts(
                      "recipient-ingest: --encoding takes the name of an "
                      "encoding, such as WINDOWS-1252, not \"\"")},
                  .absent = {"out.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "error_encoding_with_a_line_break",
                  .files = {"data/short_rows.tsv"},
                  .args = {"--encoding", "US-ASCII\nx", "short_rows.tsv",
                           "--output", "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts(
                      "recipient-ingest: --encoding takes the name of an "
                      "encoding, such as WINDOWS-1252, not "
                      "\"US-ASCII\\nx\"\n")},
                  .absent = {"out.json"},
              };
            },
            // A control character in the owner or the endpoint is escaped, as
            // in file
            // names.
            [] -> ToolCase {
              return {
                  .name = "github_project_with_an_escape_is_shown_escaped",
                  .args = {"--github", "acme\033x/7"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts("recipient-ingest: --github: \"acme\\u{1b}x\" "
                                 "is not a "
                                 "GitHub login"),
                          unlike(R"(acme.x)")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "github_endpoint_with_an_escape_is_refused_escaped",
                  .args = {"--github", "o/7", "--github-endpoint",
                           "https://a\033x/api"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts("recipient-ingest: --github-endpoint takes a "
                                 "URL such "
                                 "as https://HOST/api, not "
                                 "\"https://a\\u{1b}x/api\"\n"),
                          unlike(R"(a.x/api")")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "github_bounds_need_github",
                  .files = {"data/short_rows.tsv"},
                  .args = {"short_rows.tsv", "--timeout", "5", "--output",
                           "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts(
                      "recipient-ingest: --timeout requires --github")},
                  .absent = {"out.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "neither_rows_nor_github",
                  .args = {"--summary"},
                  .status = 2,
                  .out = {is("")},
                  .err = {starts(
                      "recipient-ingest: ROWS is required (or --github "
                      "OWNER/NUMBER)\n")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "unreadable_file_is_unauthorized",
                  .files = {"data/short_rows.tsv"},
                  .args = {"short_rows.tsv", "--output", "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is("short_rows.tsv: not allowed to read the file\n")},
                  .absent = {"out.json"},
                  .unreadable = "short_rows.tsv",
              };
            },
            // --- the snapshot is replaced whole or not at all
            // ------------------------
            // A file-size limit makes the write fail halfway, as a full disk
            // would, and
            // stops root as well as anyone. Only the soft limit is set ("N:"),
            // which a
            // coverage build lifts at exit to write its counts
            // (coverage_exit_hook.cpp).
            [] -> ToolCase {
              return {
                  .name = "failed_snapshot_write_keeps_the_old_snapshot",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare =
                      R"("$TOOL" export.tsv --write-snapshot snap.json --output old.json)",
                  .shell =
                      R"(prlimit --fsize=1000: -- "$TOOL" --previous snapshot.json export.tsv --write-snapshot snap.json)",
                  .status = 2,
                  .err = {ends("snap.json: cannot write the snapshot: File too "
                               "large\n")},
                  .same = {{"snap.json", "old.json"}},
                  .absent = {"snap.json.tmp-*"},
                  .needs = {"prlimit"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "snapshot_folder_missing",
                  .files = {"examples/export.tsv"},
                  .args = {"export.tsv", "--write-snapshot",
                           "missing/snap.json", "--output", "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is("missing/snap.json: cannot create the lock file "
                             "beside it: "
                             "No such file or directory\n")},
                  .absent = {"out.json"},
              };
            },
            // --- carriage returns: a line end only in CRLF or in a CR-only
            // file ------
            // A bare CR in a header name or a cell, quoted or not, stays in its
            // text;
            // splitting there would make a phantom column and shift every later
            // row id.
            [] -> ToolCase {
              return {
                  .name = "bare_cr_in_tsv_cell_and_header",
                  .files = {"data/cr_in_cell.tsv"},
                  .args = {"cr_in_cell.tsv"},
                  .status = 0,
                  .out =
                      {like(
                           R"("source_row_id": "1", "discord_username": "u1", [^\n]*"recipient_key": "A\\rB")"),
                       like(
                           R"("source_row_id": "2", "discord_username": "u2", [^\n]*"recipient_key": "C")"),
                       lacks("\"source_row_id\": \"3\"")},
                  .err = {lacks("\"source_row_id\": \"3\"")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "bare_cr_in_csv_cell_on_a_quoted_line",
                  .files = {"data/cr_in_cell.csv"},
                  .args = {"cr_in_cell.csv"},
                  .status = 0,
                  .out =
                      {like(
                           R"("source_row_id": "1", "discord_username": "u\\r1", [^\n]*"recipient_key": "A")"),
                       like(
                           R"("source_row_id": "2", "discord_username": "u2", [^\n]*"recipient_key": "B")"),
                       lacks("\"source_row_id\": \"3\"")},
                  .err = {lacks("\"source_row_id\": \"3\"")},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "cr_only_line_ends_still_end_lines",
                  .files = {"data/cr_only.csv"},
                  .args = {"cr_only.csv"},
                  .status = 0,
                  .out =
                      {like(
                           R"("source_row_id": "1", "discord_username": "u1", [^\n]*"recipient_key": "A\\rB")"),
                       like(
                           R"("source_row_id": "2", "discord_username": "u2", [^\n]*"recipient_key": "C")"),
                       lacks("\"source_row_id\": \"3\"")},
                  .err = {lacks("\"source_row_id\": \"3\"")},
              };
            },
            // Every member must be JSON, but any JSON will do, 1e999 included.
            [] -> ToolCase {
              return {
                  .name = "previous_document_with_any_json_in_ignored_members",
                  .files = {"data/prev_any_ignored.json",
                            "data/short_rows.tsv"},
                  .args = {"--previous", "prev_any_ignored.json",
                           "short_rows.tsv", "--summary"},
                  .status = 0,
                  .err = {is("3 new, 0 changed, 0 removed, 0 warnings\n")},
              };
            },
            // --- closed standard descriptors
            // -----------------------------------------
            // A descriptor closed at start would be the next file the tool
            // opens: the
            // temporary snapshot became standard output and got the document
            // twice, a
            // previous snapshot became standard input and "-" read it again.
            [] -> ToolCase {
              return {
                  .name = "closed_stdout_leaves_the_snapshot_whole",
                  .files = {"examples/export.tsv"},
                  .prepare = R"("$TOOL" export.tsv --output expected.json)",
                  .shell =
                      R"("$TOOL" export.tsv --write-snapshot snap.json >&-)",
                  .status = 0,
                  .same = {{"snap.json", "expected.json"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "closed_stdin_is_no_input_for_rows",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .shell =
                      R"("$TOOL" --format tsv --previous snapshot.json - --write-snapshot snapshot.json <&-)",
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "recipient-ingest: standard input is closed; nothing to "
                      "read for -\n")},
                  .absent = {"snapshot.json.*"},
                  .keep = {"snapshot.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "closed_stdin_is_no_input_for_previous",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .shell =
                      R"("$TOOL" --previous - export.tsv --write-snapshot snapshot.json <&-)",
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "recipient-ingest: standard input is closed; nothing to "
                      "read for -\n")},
                  .absent = {"snapshot.json.*"},
                  .keep = {"snapshot.json"},
              };
            },
            // --- the output never overwrites what the run reads or the
            // snapshot ------
            [] -> ToolCase {
              return {
                  .name = "output_that_is_the_snapshot_is_refused",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare = "ln -s snapshot.json link.json",
                  .args = {"--output", "snapshot.json", "--write-snapshot",
                           "./snapshot.json", "export.tsv"},
                  .status = 2,
                  .out = {is("")},
                  .err = {like(
                      R"(^recipient-ingest: --output [^ ]+ names the same file as --write-snapshot ./snapshot.json\n$)")},
                  .absent = {"new.json*", "*.tmp-*", "*.lock"},
                  .keep = {"snapshot.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name =
                      "output_that_is_the_snapshot_through_a_link_is_refused",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare = "ln -s snapshot.json link.json",
                  .args = {"--output", "link.json", "--write-snapshot",
                           "snapshot.json", "export.tsv"},
                  .status = 2,
                  .out = {is("")},
                  .err = {like(
                      R"(^recipient-ingest: --output [^ ]+ names the same file as --write-snapshot snapshot.json\n$)")},
                  .absent = {"new.json*", "*.tmp-*", "*.lock"},
                  .keep = {"snapshot.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "output_that_is_the_rows_is_refused",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare = "ln -s snapshot.json link.json",
                  .args = {"--output", "./export.tsv", "export.tsv"},
                  .status = 2,
                  .out = {is("")},
                  .err = {like(
                      R"(^recipient-ingest: --output [^ ]+ names the same file as ROWS export.tsv\n$)")},
                  .absent = {"new.json*", "*.tmp-*", "*.lock"},
                  .keep = {"export.tsv"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "output_that_is_the_previous_is_refused",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare = "ln -s snapshot.json link.json",
                  .args = {"--output", "snapshot.json", "--previous",
                           "snapshot.json", "export.tsv"},
                  .status = 2,
                  .out = {is("")},
                  .err = {like(
                      R"(^recipient-ingest: --output [^ ]+ names the same file as --previous snapshot.json\n$)")},
                  .absent = {"new.json*", "*.tmp-*", "*.lock"},
                  .keep = {"snapshot.json"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "output_that_is_the_new_snapshot_is_refused",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare = "ln -s snapshot.json link.json",
                  .args = {"--output", "new.json", "--write-snapshot",
                           "./new.json", "export.tsv"},
                  .status = 2,
                  .out = {is("")},
                  .err = {like(
                      R"(^recipient-ingest: --output [^ ]+ names the same file as --write-snapshot ./new.json\n$)")},
                  .absent = {"new.json*", "*.tmp-*", "*.lock"},
                  .keep = {"export.tsv"},
              };
            },
            // The snapshot must not replace the export either, nor an earlier
            // export
            // given as --previous.
            [] -> ToolCase {
              return {
                  .name = "snapshot_that_is_the_rows_is_refused",
                  .files = {"examples/export.tsv"},
                  .prepare = "cp export.tsv old.tsv",
                  .args = {"--write-snapshot", "./export.tsv", "export.tsv"},
                  .status = 2,
                  .out = {is("")},
                  .err = {like(
                      R"(^recipient-ingest: --write-snapshot [^ ]+ names the same file as ROWS export.tsv\n$)")},
                  .absent = {"*.tmp-*", "*.lock"},
                  .keep = {"export.tsv", "old.tsv"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "snapshot_that_is_the_previous_export_is_refused",
                  .files = {"examples/export.tsv"},
                  .prepare = "cp export.tsv old.tsv",
                  .args = {"--previous", "old.tsv", "--write-snapshot",
                           "./old.tsv", "export.tsv"},
                  .status = 2,
                  .out = {is("")},
                  .err = {like(
                      R"(^recipient-ingest: --write-snapshot [^ ]+ names the same file as --previous old.tsv\n$)")},
                  .absent = {"*.tmp-*", "*.lock"},
                  .keep = {"export.tsv", "old.tsv"},
              };
            },
            // A control character in a written file's name is escaped, as in an
            // input's.
            [] -> ToolCase {
              return {
                  .name = "control_character_in_a_written_name_is_escaped",
                  .files = {"examples/export.tsv"},
                  .args = {"export.tsv", "--write-snapshot", "no\tdir/s.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "\"no\\tdir/s.json\": cannot create the lock file beside "
                      "it: No such file or directory\n")},
              };
            },
            // The snapshot moves on only once the report is out, whatever its
            // form:
            // otherwise the changes of a run whose report failed would never be
            // shown.
            [] -> ToolCase {
              return {
                  .name = "failed_json_report_leaves_no_snapshot",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--report", "json", "--output", "/dev/full",
                           "--write-snapshot", "snap.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "/dev/full: cannot write: No space left on device\n")},
                  .absent = {"snap.json*"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "failed_text_report_leaves_no_snapshot",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--report", "text", "--output", "/dev/full",
                           "--write-snapshot", "snap.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "/dev/full: cannot write: No space left on device\n")},
                  .absent = {"snap.json*"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "failed_markdown_report_leaves_no_snapshot",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .args = {"--previous", "snapshot.json", "export.tsv",
                           "--report", "markdown", "--output", "/dev/full",
                           "--write-snapshot", "snap.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "/dev/full: cannot write: No space left on device\n")},
                  .absent = {"snap.json*"},
              };
            },
            // Memory running out is reported, not an abort: a 60 MB export
            // under an
            // address-space limit of 200 MB. Sanitizers reserve far more
            // address space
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
                  .plain_build_only = true,
              };
            },
            // A stream is read up to its limit and no further: 100 MiB of
            // /dev/zero
            // fits in 220 MiB of address space. A buffer that doubled as it
            // grew needed
            // its old and new selves at once, and ran out there.
            [] -> ToolCase {
              return {
                  .name = "endless_stream_stops_at_the_limit",
                  .shell =
                      R"(prlimit --as=230686720 -- "$TOOL" --format tsv /dev/zero --max-input-size 100MiB --output out.json)",
                  .status = 2,
                  .out = {is("")},
                  .err = {is(
                      "/dev/zero: too large: 104857601 bytes read so far, more "
                      "than the limit of 104857600 bytes "
                      "(--max-input-size)\n")},
                  .absent = {"out.json"},
                  .needs = {"prlimit"},
                  .plain_build_only = true,
              };
            },
            // --- the output is replaced whole, unless it is a FIFO or a device
            // -------
            [] -> ToolCase {
              return {
                  .name = "failed_output_write_keeps_the_old_output",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare = R"("$TOOL" export.tsv --output out.json)",
                  .shell =
                      R"(prlimit --fsize=1000: -- "$TOOL" --previous snapshot.json export.tsv --output out.json)",
                  .status = 2,
                  .out = {is("")},
                  .err = {is("out.json: cannot write: File too large\n")},
                  .absent = {"out.json.tmp-*"},
                  .keep = {"out.json"},
                  .needs = {"prlimit"},
              };
            },
            // What a person means by these is the stream itself: a FIFO's
            // reader gets
            // the document, and /dev/stdout appends where the shell says.
            [] -> ToolCase {
              return {
                  .name = "output_fifo_is_written_in_place",
                  .files = {"examples/export.tsv"},
                  .prepare = R"("$TOOL" export.tsv --output expected.json)",
                  .shell =
                      R"(mkfifo fifo && { cat fifo > got.txt & } && "$TOOL" export.tsv --output fifo && wait && cp expected.json want.txt)",
                  .status = 0,
                  .same = {{"got.txt", "want.txt"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "output_dev_stdout_is_written_in_place",
                  .files = {"examples/export.tsv"},
                  .prepare = R"("$TOOL" export.tsv --output expected.json)",
                  .shell =
                      R"(echo kept > got.txt && "$TOOL" export.tsv --output /dev/stdout >> got.txt && echo kept > want.txt && cat expected.json >> want.txt)",
                  .status = 0,
                  .same = {{"got.txt", "want.txt"}},
              };
            },
            // --- the snapshot's file: mode, owner, links, what it must be
            // ------------
            [] -> ToolCase {
              return {
                  .name = "snapshot_keeps_its_mode_and_a_new_one_is_private",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare =
                      R"(chmod 640 snapshot.json && "$TOOL" export.tsv --write-snapshot new.json --output /dev/null)",
                  .args = {"--previous", "snapshot.json", "--write-snapshot",
                           "snapshot.json", "export.tsv", "--output",
                           "out.json"},
                  .status = 0,
                  .same = {{"snapshot.json", "out.json"}},
                  .modes = {{"snapshot.json", "640"}, {"new.json", "600"}},
              };
            },
            // Every file the tool makes holds personal data: the owner's
            // alone, whatever the umask; one that was there keeps its mode.
            [] -> ToolCase {
              return {
                  .name = "new_files_are_private_and_old_ones_keep_their_mode",
                  .files = {"examples/export.tsv"},
                  .prepare = "echo old > old.json && chmod 640 old.json",
                  .shell =
                      R"(umask 022 && "$TOOL" --store s.db --init-store export.tsv --output out.json && "$TOOL" store export --store s.db --output snap.json && "$TOOL" history --store s.db --output old.json)",
                  .status = 0,
                  .modes = {{"s.db", "600"},
                            {"out.json", "600"},
                            {"snap.json", "600"},
                            {"old.json", "640"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "snapshot_keeps_its_owner_and_group",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare =
                      "chown nobody:nogroup snapshot.json && chmod 604 "
                      "snapshot.json",
                  .args = {"--previous", "snapshot.json", "--write-snapshot",
                           "snapshot.json", "export.tsv", "--output",
                           "out.json"},
                  .status = 0,
                  .same = {{"snapshot.json", "out.json"}},
                  .modes = {{"snapshot.json", "604"}},
                  .owners = {{"snapshot.json", "nobody:nogroup"}},
              };
            },
            // The link, relative to its own folder, stays a link (mode 777);
            // the file
            // it leads to is replaced in its own folder.
            [] -> ToolCase {
              return {
                  .name = "snapshot_link_is_written_through",
                  .files = {"examples/export.tsv", "examples/snapshot.json"},
                  .prepare =
                      "mkdir real links && mv snapshot.json real/ && ln -s "
                      "../real/snapshot.json links/snap.json",
                  .args = {"--previous", "links/snap.json", "--write-snapshot",
                           "links/snap.json", "export.tsv", "--output",
                           "out.json"},
                  .status = 0,
                  .same = {{"real/snapshot.json", "out.json"}},
                  .absent = {"real/snapshot.json.*", "links/snap.json.*"},
                  .modes = {{"links/snap.json", "777"}},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "snapshot_that_is_no_regular_file_is_refused",
                  .files = {"examples/export.tsv"},
                  .prepare = "mkfifo snap.fifo",
                  .args = {"export.tsv", "--write-snapshot", "snap.fifo",
                           "--output", "out.json"},
                  .status = 2,
                  .out = {is("")},
                  .err = {is("snap.fifo: not a regular file; a snapshot must "
                             "be one\n")},
                  .absent = {"out.json", "snap.fifo.*"},
                  .present = {"snap.fifo"},
              };
            },
            // A named temporary file is left only by a run killed between
            // naming it and
            // the rename (or on a file system without unnamed ones). Those of
            // dead runs
            // go (no pid exceeds 4194304); a live run's (pid 1) and other files
            // stay.
            [] -> ToolCase {
              return {
                  .name = "stale_temporaries_of_dead_runs_are_removed",
                  .files = {"examples/export.tsv"},
                  .prepare =
                      "touch snap.json.tmp-4194305-abc123 "
                      "snap.json.tmp-1-abc123 "
                      "snap.json.tmp-notes",
                  .args = {"export.tsv", "--write-snapshot", "snap.json",
                           "--output", "out.json"},
                  .status = 0,
                  .same = {{"snap.json", "out.json"}},
                  .absent = {"snap.json.tmp-4194305-*"},
                  .present = {"snap.json.tmp-1-abc123", "snap.json.tmp-notes"},
              };
            },
            // --- one writer of a snapshot at a time
            // ----------------------------------
            [] -> ToolCase {
              return {
                  .name = "snapshot_locked_by_another_run_wait_0",
                  .files = {"examples/export.tsv"},
                  .shell =
                      R"(flock snap.json.lock "$TOOL" export.tsv --wait-lock 0 --write-snapshot snap.json --output out.json)",
                  .status = 2,
                  .out = {is("")},
                  .err = {is("snap.json is being written by another run\n")},
                  .absent = {"out.json", "snap.json", "snap.json.tmp-*"},
                  .needs = {"flock"},
              };
            },
            [] -> ToolCase {
              return {
                  .name = "snapshot_locked_by_another_run_wait_0_2",
                  .files = {"examples/export.tsv"},
                  .shell =
                      R"(flock snap.json.lock "$TOOL" export.tsv --wait-lock 0.2 --write-snapshot snap.json --output out.json)",
                  .status = 2,
                  .out = {is("")},
                  .err = {is("snap.json is being written by another run\n")},
                  .absent = {"out.json", "snap.json", "snap.json.tmp-*"},
                  .needs = {"flock"},
              };
            },
            // The tool starts while the lock is held and must wait for its
            // release.
            [] -> ToolCase {
              return {
                  .name = "snapshot_lock_is_waited_for",
                  .files = {"examples/export.tsv"},
                  .shell =
                      R"(exec 9> snap.json.lock && flock 9 && { "$TOOL" export.tsv --wait-lock 60 --write-snapshot snap.json --output out.json & } && sleep 0.3 && flock -u 9 && wait $!)",
                  .status = 0,
                  .same = {{"snap.json", "out.json"}},
                  .absent = {"snap.json.lock"},
                  .needs = {"flock"},
              };
            },
            // --- version and manual page
            // ---------------------------------------------
            [] -> ToolCase {
              return {
                  .name = "version_names_the_tool_and_the_library",
                  .args = {"--version"},
                  .status = 0,
                  .out = {is("recipient-ingest " TOOL_VERSION
                             "\nservice library " TOOL_VERSION "\n")},
                  .err = {is("")},
              };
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
                       has("write\\-snapshot"), has("Exit status"),
                       has("\n.nh\n"), has("\n.SH ENVIRONMENT\n"),
                       has("\n.B GH_TOKEN\n"), has("\n.B NO_COLOR\n"),
                       lacks("service library"),
                       // Each command's section, from its own --help.
                       has("\n.SH COMMANDS\n"
                           ".SS \"recipient\\-ingest history\"\n"),
                       has("\\fB\\-\\-since\\fR TIME"),
                       has(".SS \"recipient\\-ingest store import\"\n"),
                       has(".SS \"recipient\\-ingest store export\"\n"),
                       has(".SS \"recipient\\-ingest store backup\"\n"),
                       has(".SS \"recipient\\-ingest serve\"\n"),
                       has("\\fB\\-\\-webhook\\-secret\\-file\\fR FILE"),
                       // The synopsis names the commands.
                       has("\\fI\\,history \\/\\fR[\\fI\\,OPTIONS\\/\\fR]")},
                  .err = {lacks("service library")},
                  .needs = {"help2man"},
              };
            },
};

// `serve`: what it refuses before it starts (the server itself is tested
// on loopback in serve_http_test.cpp).
constexpr MakeRow SERVE_CASES[] = {
    [] -> ToolCase {
      return {
          .name = "serve_needs_a_webhook_secret_file",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db"},
          .status = 2,
          .out = {is("")},
          .err = {starts("recipient-ingest: --webhook-secret-file is "
                         "required")},
          .absent = {"s.db"},
      };
    },
    [] -> ToolCase {
      return {
          .name = "serve_refuses_an_address_that_is_none",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                   "--webhook-secret-file", "secret", "--listen", "8080"},
          .status = 2,
          .out = {is("")},
          .err = {is("recipient-ingest: --listen: an address is HOST:PORT, "
                     "such as 127.0.0.1:8080 or [::1]:8080, not \"8080\"\n"
                     "Run with --help for more information.\n")},
      };
    },
    [] -> ToolCase {
      // --wait-lock reads as for a run: digits and a point.
      return {
          .name = "serve_refuses_a_wait_lock_with_an_exponent",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                   "--webhook-secret-file", "secret", "--wait-lock", "1e1"},
          .status = 2,
          .out = {is("")},
          .err = {starts("recipient-ingest: --wait-lock takes seconds from 0 "
                         "to 86400, not \"1e1\"")},
          .absent = {"s.db"},
      };
    },
    [] -> ToolCase {
      return {
          .name = "serve_refuses_an_empty_secret",
          .prepare = "printf '\\n' > secret && chmod 600 secret",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                   "--webhook-secret-file", "secret"},
          .set_env = {"GH_TOKEN=t"},
          .status = 2,
          .out = {is("")},
          .err = {starts(
              "recipient-ingest: secret is empty; GitHub signs deliveries only "
              "with a secret")},
          .absent = {"s.db"},
      };
    },
    [] -> ToolCase {
      return {
          .name = "serve_refuses_a_secret_others_may_read",
          .prepare = "printf 'hush\\n' > secret && chmod 644 secret",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                   "--webhook-secret-file", "secret"},
          .set_env = {"GH_TOKEN=t"},
          .status = 2,
          .out = {is("")},
          .err = {starts("recipient-ingest: secret may be read by its group or "
                         "others"),
                  lacks("hush")},
          .absent = {"s.db"},
      };
    },
};

std::vector<ToolCase> tool_cases() {
  std::vector<ToolCase> rows;
  for (const MakeRow make : CASES) rows.push_back(make());

  for (const ErrorRow& row : INPUT_ERRORS) rows.push_back(error_case(row));
  for (const GitHubProjectRow& row : GITHUB_PROJECT_ERRORS) {
    rows.push_back(github_project_case(row));
  }
  for (const GitHubBoundRow& row : GITHUB_BOUNDS) {
    rows.push_back(github_bound_case(row));
  }
  for (const MakeRow make : SERVE_CASES) rows.push_back(make());
  for (const OverwriteRow& row : OVERWRITES) {
    rows.push_back(overwrite_case(row));
  }
  for (const EmptyValueRow& row : EMPTY_VALUES) {
    rows.push_back(empty_value_case(row));
  }
  for (const WrongWordRow& row : WRONG_WORDS) {
    rows.push_back(wrong_word_case(row));
  }
  for (const MisgivenRow& row : MISGIVEN) rows.push_back(misgiven_case(row));
  return rows;
}

class ToolCaseTest : public ::testing::Test {
 public:
  ToolCaseTest(const ToolCase& row, const Places& places)
      : row_(row), places_(places) {}
  void TestBody() override { run_tool_case(row_, places_); }

 private:
  const ToolCase& row_;
  const Places& places_;
};

}  // namespace
}  // namespace service::tools::tool_test

int main(int argc, char** argv) {
  using namespace service::tools::tool_test;
  ::testing::InitGoogleTest(&argc, argv);
  static const Places places{.tool = TOOL_PATH,
                             .data = TOOL_DATA_DIR,
                             .examples = TOOL_EXAMPLES_DIR,
                             .bench = TOOL_BENCH_DIR,
                             .manual = TOOL_MANUAL_PATH,
                             .work = TOOL_WORK_DIR,
                             .sanitized = TOOL_SANITIZED != 0};
  static const std::vector<ToolCase> rows = tool_cases();
  std::set<std::string> names;
  for (const ToolCase& row : rows) {
    // Two rows of one name would be one CTest test that runs both.
    if (!names.insert(row.name).second) {
      std::fprintf(stderr, "two rows are named %s\n", row.name.c_str());
      return 1;
    }
    ::testing::RegisterTest(
        "recipient_ingest", row.name.c_str(), nullptr, nullptr, __FILE__,
        __LINE__,
        [&row]() -> ::testing::Test* { return new ToolCaseTest(row, places); });
  }
  return RUN_ALL_TESTS();
}
