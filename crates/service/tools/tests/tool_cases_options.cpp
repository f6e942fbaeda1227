// recipient-ingest's cases of values on the command line that are refused:
// empty, a leading space, a line break, "--name=" with nothing after it, no
// rows. Rows of the one table tool_cases.cpp registers (see tool_case.hpp).
#include <string>
#include <utility>
#include <vector>

#include "tool_cases.hpp"

namespace service::tools::tool_test {
namespace {

// "--name=" with nothing after it is refused, naming the option, in every
// command: CLI11 would take the next word for the value, and `--output=
// export.tsv old.tsv` would write the report over the rows.
const std::vector<Refusal> EMPTY_VALUES = {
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

// Values that a shell would need quoted: empty, a leading space, a line
// break. Refused with status 2 and nothing written.
struct ValueRow {
  // It is a view, like option and value below, so the text must outlive the row. The string
  // literals in VALUES do.
  std::string_view name;  // the test is recipient_ingest.error_<name>
  // Passed as a word of its own with the value as the next word. This is the spaced form, "--name
  // value", where EMPTY_VALUES covers the form with an equals sign.
  std::string_view option;
  // An empty string here is still an argument: the tool gets a word of length zero after the
  // option, not a missing one.
  std::string_view value;
  // A Check rather than plain text, so a row chooses how much of standard error it pins: starts
  // fixes the opening, like matches a pattern.
  Check message;
};

// Puts the value under test into a command that is otherwise complete, with rows to read and a
// place for the report, so that the refusal can be laid to the value. For example, the row
// wait_lock_space_and_sign becomes error_wait_lock_space_and_sign, run with --wait-lock, " -1",
// short_rows.tsv, --output and out.json. Because --output names out.json, its absence afterwards
// shows that no report was begun.
ToolCase value_case(const ValueRow& row) {
  // The name is turned into a std::string first because a literal and a string_view cannot be
  // joined with +. The designated fields have to stay in the order in which ToolCase declares
  // them.
  return {
      .name = "error_" + std::string(row.name),
      .files = {"data/short_rows.tsv"},
      .args = {row.option, row.value, "short_rows.tsv", "--output", "out.json"},
      .status = 2,
      .out = {is("")},
      .err = {row.message},
      .absent = {"out.json"}};
}

// The value of encoding_with_a_line_break holds a real line break, while the message must show a
// backslash and an n, so the quoted value stays on one line; the final line break in the pattern
// pins the end of that line. In delimiter_empty, [^\n]* keeps the match within the first line.
// Like the other vectors here, this one is filled during static initialisation, so
// add_options_cases must not be called from another file's initialiser that may run earlier.
const std::vector<ValueRow> VALUES = {
    {"max_removed_empty", "--max-removed", "",
     starts("recipient-ingest: --max-removed takes a count or a percentage")},
    {"wait_lock_empty", "--wait-lock", "",
     starts("recipient-ingest: --wait-lock takes seconds from 0 to 86400, "
            "not \"\"")},
    {"wait_lock_space_and_sign", "--wait-lock", " -1",
     starts("recipient-ingest: --wait-lock takes seconds from 0 to 86400, "
            "not \" -1\"")},
    {"delimiter_empty", "--delimiter", "",
     like(
         R"(^recipient-ingest: --delimiter takes one character [^\n]*; not "")")},
    {"encoding_empty", "--encoding", "",
     starts("recipient-ingest: --encoding takes the name of an encoding, such "
            "as WINDOWS-1252, not \"\"")},
    {"encoding_with_a_line_break", "--encoding", "US-ASCII\nx",
     starts("recipient-ingest: --encoding takes the name of an encoding, such "
            "as WINDOWS-1252, not \"US-ASCII\\nx\"\n")},
};

// The entries are lambdas without captures, so the array can be constexpr although a ToolCase is
// built at run time, when an entry is called. The case here gives --summary alone, which names no
// source of rows; the check ends at the first line break and leaves the rest of standard error
// open.
constexpr MakeRow ROWS[] = {
    [] -> ToolCase {
      return {.name = "neither_rows_nor_github",
              .args = {"--summary"},
              .status = 2,
              .out = {is("")},
              .err = {starts("recipient-ingest: ROWS is required (or --github "
                             "OWNER/NUMBER)\n")}};
    },
};

// A first word a few edits from a command's name is that command, mistyped,
// not rows to read; two exports are compared through --previous.
const std::vector<Refusal> WRONG_WORDS = {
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
struct Misgiven {
  // A shell command that makes the misgiven file or directory before the tool runs. It is empty
  // where the shared export.tsv is itself the wrong file.
  std::string_view prepare;
  // The same type as the rows of the other refusal tables, so refused can take it as it is. These
  // messages blame a file, not the command line, and so end without the line about --help.
  Refusal refusal;
};

// A raw string, so the backslashes reach printf, which turns them into the line break and the
// single byte 0xE9. The expected position 2:12 follows from this text: on the second line,
// {"title": " takes columns 1 to 11 and the byte is column 12. Changing anything before it moves
// the position in both rows that use it.
constexpr std::string_view LATIN_SNAPSHOT =
    R"(printf '{"recipients": [\n{"title": "\xe9"}]}' > snap.json)";

// The position 1:1 for old.txt comes from its first letter, the T of Title, which cannot open a
// JSON document. The four dir.db rows give the same directory to a run, a run with --init-store,
// history and store export, and expect the same words from them, so a change to that message has
// to be made in all four.
const std::vector<Misgiven> MISGIVEN = {
    {{},
     {"export_to_store_import",
      {"store", "import", "export.tsv", "--store", "new.db"},
      "export.tsv:6:85: a control character inside a string is not escaped; "
      "expected a snapshot: the JSON document this tool writes, or a JSON "
      "array of recipients\n"}},
    {"printf 'Title\\tStatus\\nA\\tB\\n' > old.txt",
     {"export_as_previous_by_its_name",
      {"export.tsv", "--previous", "old.txt", "--output", "out.json"},
      "old.txt:1:1: bad JSON (The JSON document has an improper structure: "
      "missing or superfluous commas, braces, missing keys, etc.); expected a "
      "snapshot: the JSON document this tool writes, or a JSON array of "
      "recipients\n"}},
    {LATIN_SNAPSHOT,
     {"snapshot_in_windows_1252_to_import",
      {"store", "import", "snap.json", "--store", "new.db"},
      "snap.json:2:12: not valid UTF-8 (byte 0xE9, \"\u00e9\" in "
      "WINDOWS-1252); "
      "JSON is UTF-8: convert it with `iconv -f WINDOWS-1252 -t UTF-8` (or "
      "the encoding's name)\n"}},
    {LATIN_SNAPSHOT,
     {"snapshot_in_windows_1252_as_previous",
      {"export.tsv", "--previous", "snap.json", "--output", "out.json"},
      "snap.json:2:12: not valid UTF-8 (byte 0xE9, \"\u00e9\" in "
      "WINDOWS-1252); "
      "JSON is UTF-8: convert it with `iconv -f WINDOWS-1252 -t UTF-8` (or "
      "the encoding's name)\n"}},
    {"mkdir dir.db",
     {"directory_as_the_store_of_a_run",
      {"--store", "dir.db", "export.tsv", "--output", "out.json"},
      "dir.db: is a directory, not a store; give the store's file\n"}},
    {"mkdir dir.db",
     {"directory_as_the_store_to_make",
      {"--store", "dir.db", "--init-store", "export.tsv", "--output",
       "out.json"},
      "dir.db: is a directory, not a store; give the store's file\n"}},
    {"mkdir dir.db",
     {"directory_as_the_store_of_history",
      {"history", "--store", "dir.db"},
      "dir.db: is a directory, not a store; give the store's file\n"}},
    {"mkdir dir.db",
     {"directory_as_the_store_to_export",
      {"store", "export", "--store", "dir.db"},
      "dir.db: is a directory, not a store; give the store's file\n"}},
};

}  // namespace

// Appends the cases of the five tables to rows and leaves the caller to register them. The last
// three tables hold just a name, the arguments and the message; what their cases share, such as
// files and forbidden leftovers, is written once in each loop and joined to the row by refused.
void add_options_cases(std::vector<ToolCase>& rows) {
  add_rows(rows, ROWS);
  // These go through value_case and not refused, because their messages are patterns and they run
  // on other rows.
  for (const ValueRow& row : VALUES) rows.push_back(value_case(row));
  for (const Refusal& row : EMPTY_VALUES) {
    // Both files exist before the run, so a missing file cannot be what stops it. Both are also in
    // keep, since the word after the bare equals sign is often one of them: in of_the_output it is
    // export.tsv, which would become the report. In in_store_import that word is 1, a valid number
    // of seconds, so a misreading would not show itself by a bad value.
    rows.push_back(refused({.name = "empty_value_",
                            .files = {"examples/export.tsv"},
                            .prepare = "cp export.tsv old.tsv",
                            .absent = {"s.db*", "*.json"},
                            .keep = {"export.tsv", "old.tsv"}},
                           row));
  }
  for (const Refusal& row : WRONG_WORDS) {
    // The copy gives two_exports and its neighbours a real second file, so their refusal is about
    // the number of files. The pattern s.db* catches a store made by a command that was mistyped.
    rows.push_back(refused({.name = "wrong_word_",
                            .files = {"examples/export.tsv"},
                            .prepare = "cp export.tsv old.tsv",
                            .absent = {"s.db*", "*.json"}},
                           row));
  }
  for (const Misgiven& row : MISGIVEN) {
    // The prepare step comes from the row, as the misgiven thing differs. In dir.db?* the question
    // mark asks for at least one more character: the directory that mkdir made does not match, but
    // a file left beside it with a longer name does. new.db* has no question mark because new.db
    // itself must not appear either.
    rows.push_back(refused({.name = "misgiven_",
                            .files = {"examples/export.tsv"},
                            .prepare = row.prepare,
                            .absent = {"new.db*", "dir.db?*", "out.json"}},
                           row.refusal));
  }
}

}  // namespace service::tools::tool_test
