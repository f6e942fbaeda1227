// One case of recipient-ingest run as a person runs it: the files it starts
// with, the command, and what it must print, return and leave behind. The
// cases are rows of one table (tool_cases.cpp); each becomes a test of its
// own, run in a fresh folder. A row only describes; run_tool_case checks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::tools::tool_test {

// One expectation on a stream's text. Plain text where it can be, a
// regular expression (ECMAScript, searched for) where part of it varies.
struct Check {
  enum class Kind {
    Is,      // the whole text
    Starts,  // the text begins with it
    Ends,    // the text ends with it
    Has,     // the text contains it
    Lacks,   // the text does not contain it
    Like,    // the pattern matches somewhere in the text
    Unlike,  // the pattern matches nowhere
  };
  Kind kind;
  std::string_view text;
};

[[nodiscard]] constexpr Check is(std::string_view text) {
  return {Check::Kind::Is, text};
}
[[nodiscard]] constexpr Check starts(std::string_view text) {
  return {Check::Kind::Starts, text};
}
[[nodiscard]] constexpr Check ends(std::string_view text) {
  return {Check::Kind::Ends, text};
}
[[nodiscard]] constexpr Check has(std::string_view text) {
  return {Check::Kind::Has, text};
}
[[nodiscard]] constexpr Check lacks(std::string_view text) {
  return {Check::Kind::Lacks, text};
}
[[nodiscard]] constexpr Check like(std::string_view pattern) {
  return {Check::Kind::Like, pattern};
}
[[nodiscard]] constexpr Check unlike(std::string_view pattern) {
  return {Check::Kind::Unlike, pattern};
}

// The table's texts are literals: views keep it data, which the compiler
// initialises without a string's code per cell.
using Texts = std::vector<std::string_view>;
using FilePair = std::pair<std::string_view, std::string_view>;

// Paths below are relative to the case's folder unless said otherwise.
struct ToolCase {
  std::string name;  // the test is recipient_ingest.<name>
  // Copied in first: "data/NAME" (the tests' data), "examples/NAME" (the
  // project's examples), or "data/*" for all of the tests' data.
  Texts files{};
  // A bash line that must succeed before the command, e.g. an earlier run.
  std::string_view prepare{};
  // The tool's arguments; or, where the case needs a shell (a FIFO, a
  // closed descriptor, prlimit, script), a bash line in `shell`. Shell
  // lines find the tool in $TOOL, the examples in $EXAMPLES, the benchmark's
  // scripts in $BENCH and the built manual page in $MANUAL.
  Texts args{};
  std::string_view shell{};
  Texts set_env{};           // NAME=value, for the command
  Texts unset_env{};         // NAME, for the command
  std::string_view input{};  // its standard input; else /dev/null
  int status{0};
  std::vector<Check> out{};        // standard output
  std::vector<Check> err{};        // standard error
  std::vector<FilePair> same{};    // byte for byte equal
  Texts absent{};                  // globs that must match no file
  Texts keep{};                    // left as they were before the run
  Texts present{};                 // still there after the run
  std::vector<FilePair> modes{};   // file and mode, as `stat -c %a`
  std::vector<FilePair> owners{};  // file and user:group; root only
  std::string_view unreadable{};   // made unreadable first; skipped as root
  Texts needs{};                   // programs on PATH, else skipped
  bool plain_build_only{false};    // skipped under the sanitizers
};

// Where the run finds the tool and the files the rows name.
struct Places {
  std::string tool;
  std::string data;
  std::string examples;
  std::string bench;
  std::string manual;
  std::string work;  // each case runs in work/<name>
  bool sanitized{false};
};

// Runs one row and reports each failed check through GoogleTest, with the
// command and, for a text, the lines that differ; skips it as the row says.
void run_tool_case(const ToolCase& row, const Places& places);

}  // namespace service::tools::tool_test
