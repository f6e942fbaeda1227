// The scenario executable's entry point over a table with failing tests: the
// run must report each failure, still run the passing test, and exit 101.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "support/in_memory_row_source.hpp"
#include "support/test_entry.hpp"
#include "sync/github_ingest.hpp"

namespace {

using service::testing_support::run_body;
using service::testing_support::TestDescriptor;

void check_fails() {
  const std::vector<int> owned{1, 2};  // released on the failure path too
  const std::size_t actual = owned.size();
  const std::size_t expected = 3;
  ASSERT_EQ(actual, expected);
  ADD_FAILURE() << "a failed check must end the body";
}

void passes() { EXPECT_EQ(1 + 1, 2); }

std::int32_t returns_status_7() { return 7; }

// The scenarios' unwrap, against a source that holds nothing.
void unwrap_fails_with_the_debug_text() {
  namespace ingest = service::sync::github_ingest;
  ingest::InMemoryRowSource source;
  const auto result = ingest::ingest_recipients(source, {"p", "v"}, {});
  ASSERT_TRUE(result.has_value()) << "ingest: " << result.error();
}

constexpr const char* SOURCE_PATH =
    "crates/service/tests/failing_entry_tests.cpp";

constexpr std::array<TestDescriptor, 4> TESTS{{
    {"check_fails", SOURCE_PATH, 18, &run_body<&check_fails>},
    {"passes", SOURCE_PATH, 26, &run_body<&passes>},
    {"returns_status_7", SOURCE_PATH, 28, &run_body<&returns_status_7>},
    {"unwrap_fails_with_the_debug_text", SOURCE_PATH, 31,
     &run_body<&unwrap_fails_with_the_debug_text>},
}};

}  // namespace

int main(int argc, char** argv) {
  return service::testing_support::run_tests(argc, argv, "entry_point", TESTS);
}
