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
  std::string_view name;  // the test is recipient_ingest.error_<name>
  std::string_view option;
  std::string_view value;
  Check message;
};

ToolCase value_case(const ValueRow& row) {
  return {
      .name = "error_" + std::string(row.name),
      .files = {"data/short_rows.tsv"},
      .args = {row.option, row.value, "short_rows.tsv", "--output", "out.json"},
      .status = 2,
      .out = {is("")},
      .err = {row.message},
      .absent = {"out.json"}};
}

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

}  // namespace

void add_options_cases(std::vector<ToolCase>& rows) {
  add_rows(rows, ROWS);
  for (const ValueRow& row : VALUES) rows.push_back(value_case(row));
  for (const Refusal& row : EMPTY_VALUES) {
    rows.push_back(refused({.name = "empty_value_",
                            .files = {"examples/export.tsv"},
                            .prepare = "cp export.tsv old.tsv",
                            .absent = {"s.db*", "*.json"},
                            .keep = {"export.tsv", "old.tsv"}},
                           row));
  }
}

}  // namespace service::tools::tool_test
