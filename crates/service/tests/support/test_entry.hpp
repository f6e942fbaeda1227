// The entry point of a test executable: registers a fixed table of tests with
// GoogleTest, runs them, and turns the outcome into the exit status.
//
// Called once, from main; GoogleTest may then run the bodies on threads of
// its own, so a body must share nothing with the others.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace service::testing_support {

// One test as the entry point registers it. Static data: the table is built
// at compile time and never changed.
struct TestDescriptor {
  const char* name;         // what the harness selects and reports
  const char* source_path;  // the test source, relative to the project root
  int line;                 // where the test function's name stands
  void (*body)();           // the per-test wrapper, see `run_body`
};

// The exit status of a run in which a test failed or the command line could
// not be used.
inline constexpr int FAILURE_EXIT_STATUS = 101;

// A body's result as an exit-style status: nothing means success, an integer
// is the status itself.
inline std::int32_t termination_status(std::int32_t status) { return status; }

// The per-test wrapper: runs `Body`, and fails the test when the value it ends
// with stands for a non-zero status. A failed check inside `Body` has already
// failed the test and ended the body.
template <auto Body>
void run_body() {
  if constexpr (std::is_void_v<decltype(Body())>) {
    Body();
  } else {
    const std::int32_t status = termination_status(Body());
    if (status != 0) {
      FAIL() << "the test returned a termination value with a non-zero "
                "status code ("
             << std::to_string(status) << ") which indicates a failure";
    }
  }
}

// Registers `tests` in their order under `suite`, hands the command line to
// GoogleTest and runs what it selects. Returns 0 when every test that ran
// passed and FAILURE_EXIT_STATUS when one failed or an argument was not
// understood (then no test runs).
[[nodiscard]] int run_tests(int argc, char** argv, const char* suite,
                            std::span<const TestDescriptor> tests);

}  // namespace service::testing_support
