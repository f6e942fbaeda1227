#include "support/test_entry.hpp"

#include <iostream>
#include <string_view>

namespace service::testing_support {
namespace {

// GoogleTest leaves these in place and answers them with its help text, which
// is what the caller asked for.
bool is_help_flag(std::string_view argument) {
  return argument == "--help" || argument == "-h" || argument == "-?" ||
         argument == "/?" || argument == "--gtest_help";
}

class DescribedTest final : public ::testing::Test {
 public:
  explicit DescribedTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

}  // namespace

int run_tests(int argc, char** argv, const char* suite,
              std::span<const TestDescriptor> tests) {
  for (const TestDescriptor& test : tests) {
    ::testing::RegisterTest(suite, test.name, nullptr, nullptr,
                            test.source_path, test.line,
                            [body = test.body]() -> ::testing::Test* {
                              return new DescribedTest(body);
                            });
  }

  // A flag file is parsed out of sight of the check below: a missing one
  // aborts the process and an unknown flag inside one runs nothing with
  // status 0. Flags go on the command line instead.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.find("gtest_flagfile") != std::string_view::npos) {
      std::cerr << "error: flag files are not supported: '" << argument
                << "'; no test was run\n";
      return FAILURE_EXIT_STATUS;
    }
  }

  // GoogleTest removes the arguments it understood. Anything left over would
  // otherwise be ignored, or, for an unknown --gtest_ flag, answered with the
  // help text and status 0: a run that tested nothing would pass.
  ::testing::InitGoogleTest(&argc, argv);
  bool asked_for_help = false;
  bool usable = true;
  for (int i = 1; i < argc; ++i) {
    if (is_help_flag(argv[i])) {
      asked_for_help = true;
    } else {
      std::cerr << "error: unrecognised argument '" << argv[i] << "'\n";
      usable = false;
    }
  }
  if (!usable) {
    std::cerr << "no test was run; see --help for the options\n";
    return FAILURE_EXIT_STATUS;
  }
  const int result = RUN_ALL_TESTS();
  if (asked_for_help) return 0;
  return result == 0 ? 0 : FAILURE_EXIT_STATUS;
}

}  // namespace service::testing_support
