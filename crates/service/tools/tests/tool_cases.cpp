// recipient-ingest as a person runs it: each row runs the built tool in a
// fresh folder and checks its exit status, what it prints and the files it
// leaves (see tool_case.hpp). The rows come from one file a command or
// feature (tool_cases_*.cpp); each is the CTest test recipient_ingest.<name>.
#include "tool_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_case.hpp"

namespace service::tools::tool_test {

void add_rows(std::vector<ToolCase>& rows, std::span<const MakeRow> makes) {
  for (const MakeRow make : makes) rows.push_back(make());
}

void add_in_each_report_form(std::vector<ToolCase>& rows, const ToolCase& row) {
  static constexpr std::string_view MARK = "FORM";
  for (const std::string_view form : {"json", "text", "markdown"}) {
    ToolCase made = row;
    made.name.replace(made.name.find(MARK), MARK.size(), form);
    std::ranges::replace(made.args, MARK, form);
    rows.push_back(std::move(made));
  }
}

ToolCase refused(ToolCase setup, const Refusal& row) {
  setup.name += row.name;
  setup.args = row.args;
  setup.status = 2;
  setup.out = {is("")};
  setup.err = {is(row.message)};
  return setup;
}

namespace {

std::vector<ToolCase> tool_cases() {
  std::vector<ToolCase> rows;
  for (const auto add : {add_run_cases, add_inputs_cases, add_reports_cases,
                         add_files_cases, add_store_cases, add_github_cases,
                         add_options_cases, add_serve_cases}) {
    add(rows);
  }
  return rows;
}

// Adapts a table row to GoogleTest. The TEST macros need a name and body fixed in the source,
// while these names come from data, so main registers objects of this class at run time instead.
// GoogleTest asks the registered factory for a new object when the test is due and deletes it
// afterwards; the object is therefore short-lived and holds nothing but references. What a row
// means is left to run_tool_case.
class ToolCaseTest : public ::testing::Test {
 public:
  // Binds the references and does no work: no folder is made and no command started here. Both
  // arguments have to outlive the object, so a temporary must not be passed, although the const
  // parameters would accept one. main meets this with static objects.
  ToolCaseTest(const ToolCase& row, const Places& places)
      : row_(row), places_(places) {}
  // GoogleTest calls this once for the object, between SetUp and TearDown, neither of which is
  // overridden here. There is no result to return: run_tool_case reports failed checks and skips
  // to GoogleTest, which ties them to the test now running. Nothing follows the call, so it does
  // not matter here whether it came back early because a row was skipped.
  void TestBody() override { run_tool_case(row_, places_); }

 private:
  // Refers to an element of the static list in main. Since it is const, one run of a test cannot
  // alter what the next sees, which matters when GoogleTest is told to repeat the tests: the
  // factory then makes a new object from the same row.
  const ToolCase& row_;
  // Shared by the tests of this program and not changed by them. The case's own folder is derived
  // from `work` and the row's name, so the shared paths do not make two cases write to the same
  // place as long as their names differ.
  const Places& places_;
};

}  // namespace
}  // namespace service::tools::tool_test

// Registers a test per row and then runs them. The file has a main of its own because registration
// at run time has to come after the tables are filled and before RUN_ALL_TESTS. InitGoogleTest
// goes first and takes GoogleTest's own flags, such as --gtest_filter, out of argc and argv; a
// filter is how one row can be run by itself, as recipient_ingest.max_removed_75pc. What is left
// of the arguments is not looked at. The using directive also reaches the names in the unnamed
// namespace inside tool_test.
int main(int argc, char** argv) {
  using namespace service::tools::tool_test;
  ::testing::InitGoogleTest(&argc, argv);
  // Static, so that the factory below can name it without capturing it; as an ordinary local it
  // would have to be in the capture list. The TOOL_ macros are not defined here and must come from
  // the build, which is how the tests find the built tool and the source folders whatever
  // directory they are started in. The paths become strings of their own. TOOL_SANITIZED is a
  // number, compared with 0 to make the flag that decides whether rows with plain_build_only are
  // skipped.
  static const Places places{.tool = TOOL_PATH,
                             .data = TOOL_DATA_DIR,
                             .examples = TOOL_EXAMPLES_DIR,
                             .bench = TOOL_BENCH_DIR,
                             .manual = TOOL_MANUAL_PATH,
                             .work = TOOL_WORK_DIR,
                             .sanitized = TOOL_SANITIZED != 0};
  // Built once and const from then on. The factories and the test objects keep references to
  // single elements, so the list has to stay in place until the last test is done; adding a row
  // after the loop below had begun could move the elements and leave those references dangling.
  static const std::vector<ToolCase> rows = tool_cases();
  // The names seen so far, over the tables together, because prefixes overlap: error_ and github_
  // are added by the builders and also written by hand in CASES. The set is needed only while
  // registering; the tests do not use it.
  std::set<std::string> names;
  // The row has to be taken by reference. The factory below captures `row` by reference and is
  // called much later, from RUN_ALL_TESTS; since `row` is itself a reference, the capture leads to
  // the element in the static list, which is still there. With a copy as the loop variable it
  // would lead to an object that ended with its turn of the loop. The factory's return type is
  // spelled out as ::testing::Test* so that GoogleTest takes that as the fixture class of the
  // suite.
  for (const ToolCase& row : rows) {
    // Two rows of one name would be one CTest test that runs both.
    if (!names.insert(row.name).second) {
      // Standard error and plain stdio are used because no test is running yet to which a
      // GoogleTest failure could belong. The message gives the full name with its prefix, so for a
      // clash between a builder's row and a handwritten one, search the tables for the part after
      // error_ or github_ as well.
      std::fprintf(stderr, "two rows are named %s\n", row.name.c_str());
      // Leaves before RUN_ALL_TESTS, so a duplicate fails the whole program and not just the two
      // rows. This holds for --gtest_list_tests and for a filter that names some other row too,
      // since GoogleTest acts on both inside RUN_ALL_TESTS. Two rows of one name would also share
      // the folder work/<name>, where the files of one could make the other pass or fail.
      return 1;
    }
    ::testing::RegisterTest(
        "recipient_ingest", row.name.c_str(), nullptr, nullptr, __FILE__,
        __LINE__,
        [&row]() -> ::testing::Test* { return new ToolCaseTest(row, places); });
  }
  // Makes and runs the registered tests that the filter lets through, and gives 0 when none of
  // them failed, else 1; returning that value is what tells CTest the outcome. A skipped row is
  // not a failure, so a machine without prlimit, script, flock or help2man can still end with 0
  // while the rows that need them went unchecked. The static rows and places outlive this call, as
  // the test objects require.
  return RUN_ALL_TESTS();
}
