// Runs a program as a person runs it from a shell, for the tool's tests: in
// a folder of its own, with the environment it is given, its standard
// output and error captured through pipes. Each call is independent; calls
// may run on several threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace service::tools::tool_test {

struct Command {
  std::vector<std::string> argv{};         // argv[0] is found on PATH if bare
  std::vector<std::string> environment{};  // the whole one, NAME=value
  std::filesystem::path folder{};          // where it runs; empty: here
  std::filesystem::path input{};    // its standard input; empty: /dev/null
  std::chrono::seconds limit{120};  // then its process group is killed
};

struct Finished {
  int status{-1};  // the exit status, 128 + the signal, or -1 if not started
  std::string out{};
  std::string err{};
  bool timed_out{false};
};

// Starts the command in a process group of its own, reads both streams to
// their end, and waits for it, killing the group once `limit` has passed.
[[nodiscard]] Finished run_command(const Command& command);

// This process's environment, to start a command's from.
[[nodiscard]] std::vector<std::string> inherited_environment();

}  // namespace service::tools::tool_test
