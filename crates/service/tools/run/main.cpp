// recipient-ingest: the ingest over an exported table and the previous
// snapshot, from the command line. See README.md beside this file.
#include <csignal>
#include <cstdio>
#include <new>

#include "files/standard_streams.hpp"
#include "run/command_line.hpp"
#include "run/exit_status.hpp"
#include "run/file_checks.hpp"
#include "run/run.hpp"
#include "serve/serve_command.hpp"
#include "store/store_commands.hpp"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be taken
  // by the next file, and what goes to standard output would land in it.
  const auto closed = service::tools::reopen_closed_streams();
  if (!closed) return service::tools::EXIT_INPUT_ERROR;
  // A file-size limit should fail the write, which is then reported, rather
  // than kill the process halfway through a file.
  std::signal(SIGXFSZ, SIG_IGN);
  auto options = service::tools::parse_command_line(argc, argv);
  if (!options) {
    std::fputs(options.error().message.c_str(),
               options.error().status == 0 ? stdout : stderr);
    if (!options.error().message.ends_with('\n')) {
      std::fputc('\n', options.error().status == 0 ? stdout : stderr);
    }
    return options.error().status;
  }
  try {
    // Every command, before it opens anything: no file it writes is one it
    // reads or another it writes, the store's own included.
    if (auto checked = service::tools::check_files(*options, *closed);
        !checked) {
      std::fprintf(stderr, "%s\n", checked.error().c_str());
      return service::tools::EXIT_INPUT_ERROR;
    }
    switch (options->mode) {
      case service::tools::Mode::History:
        return service::tools::show_history(*options);
      case service::tools::Mode::StoreImport:
        return service::tools::import_snapshot(*options);
      case service::tools::Mode::StoreExport:
        return service::tools::export_snapshot(*options);
      case service::tools::Mode::StoreBackup:
        return service::tools::backup_store(*options);
      case service::tools::Mode::StoreForget:
        return service::tools::forget_key(*options);
      case service::tools::Mode::Serve:
        return service::tools::serve(options->serve);
      case service::tools::Mode::Run:
        break;
    }
    return service::tools::run(*options);
  } catch (const std::bad_alloc&) {
    std::fputs("recipient-ingest: out of memory\n", stderr);
    return service::tools::EXIT_INPUT_ERROR;
  }
}
