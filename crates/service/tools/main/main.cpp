// recipient-ingest: the ingest over an exported table and the previous
// snapshot, from the command line. See README.md beside this file.
#include <csignal>
#include <cstdio>
#include <new>

#include "cli/exit_status.hpp"
#include "commands/history/history.hpp"
#include "commands/run/run.hpp"
#include "commands/store/store_commands.hpp"
#include "files/standard_streams.hpp"
#include "main/command_line.hpp"
#include "serve/serve_command.hpp"

int main(int argc, char** argv) {
  namespace tools = service::tools;
  // Before anything is opened: a closed standard descriptor would be taken
  // by the next file, and what goes to standard output would land in it.
  const auto closed = tools::reopen_closed_streams();
  if (!closed) return tools::EXIT_INPUT_ERROR;
  // A file-size limit should fail the write, which is then reported, rather
  // than kill the process halfway through a file.
  std::signal(SIGXFSZ, SIG_IGN);
  auto mode =
      tools::parse_command_line(argc, argv,
                                {.run =
                                     [&](const tools::RunOptions& options) {
                                       return tools::run(options, *closed);
                                     },
                                 .history = tools::show_history,
                                 .store = {.import = tools::import_snapshot,
                                           .export_ = tools::export_snapshot},
                                 .serve = tools::serve});
  if (!mode) {
    std::FILE* stream = mode.error().status == 0 ? stdout : stderr;
    std::fputs(mode.error().message.c_str(), stream);
    if (!mode.error().message.ends_with('\n')) std::fputc('\n', stream);
    return mode.error().status;
  }
  try {
    return (*mode)();
  } catch (const std::bad_alloc&) {
    std::fputs("recipient-ingest: out of memory\n", stderr);
    return tools::EXIT_INPUT_ERROR;
  }
}
