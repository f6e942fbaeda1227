// recipient-ingest: the ingest over an exported table and the previous
// snapshot, from the command line. See README.md beside this file.
#include <csignal>
#include <cstdio>
#include <functional>
#include <new>
#include <utility>

#include "cli/exit_status.hpp"
#include "commands/history/history.hpp"
#include "commands/run/run.hpp"
#include "commands/store/store_commands.hpp"
#include "files/standard_streams.hpp"
#include "main/command_line.hpp"
#include "main/file_checks.hpp"
#include "serve/serve_command.hpp"

namespace {

namespace tools = service::tools;

// `mode`, once no file its options name for writing is one the command
// reads or another it writes, the store's own included; before it opens
// anything.
template <typename Options>
std::function<int(const Options&)> checked(
    std::function<int(const Options&)> mode) {
  return [mode = std::move(mode)](const Options& options) {
    if (auto files = tools::check_files(options); !files) {
      return tools::fail(files.error());
    }
    return mode(options);
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be taken
  // by the next file, and what goes to standard output would land in it.
  const auto closed = tools::reopen_closed_streams();
  if (!closed) return tools::EXIT_INPUT_ERROR;
  // A file-size limit should fail the write, which is then reported, rather
  // than kill the process halfway through a file.
  std::signal(SIGXFSZ, SIG_IGN);
  auto mode = tools::parse_command_line(
      argc, argv,
      {.run =
           [&](const tools::RunOptions& options) {
             if (auto files = tools::check_files(options, *closed); !files) {
               return tools::fail(files.error());
             }
             return tools::run(options);
           },
       .history = checked<tools::HistoryOptions>(tools::show_history),
       .store = {.import =
                     checked<tools::StoreImportOptions>(tools::import_snapshot),
                 .export_ =
                     checked<tools::StoreExportOptions>(tools::export_snapshot),
                 .backup =
                     checked<tools::StoreBackupOptions>(tools::backup_store),
                 .forget =
                     checked<tools::StoreForgetOptions>(tools::forget_key),
                 .copy = checked<tools::StoreCopyOptions>(tools::copy_store)},
       .serve = checked<tools::ServeOptions>(tools::serve)});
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
