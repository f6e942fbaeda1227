// recipient-ingest: the ingest over an exported table and the previous
// snapshot, from the command line. See README.md beside this file.
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <new>

#include "command_line.hpp"
#include "exit_status.hpp"
#include "file_checks.hpp"
#include "run.hpp"
#include "standard_streams.hpp"

#if SERVICE_TOOLS_WITH_MIMALLOC
#include <mimalloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

std::size_t file_size(const std::string& path) {
  struct stat status {};
  if (path == "-" || ::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
}

// Fresh pages are a large part of a big run's cost. Memory reserved up front,
// committed so that mimalloc never hands its pages back, becomes one arena:
// what is freed early (the input's bytes, the JSON parser's index) then
// serves later allocations instead of new pages. Rows take about eight times
// their text. Under the usual overcommit policy the arena is address space
// only until touched; the cap at half the machine's memory keeps a strict
// policy's budget for others. Failing to reserve costs only speed.
void reserve_heap(const service::tools::Options& options) {
  const std::size_t input =
      file_size(options.rows) +
      (options.previous ? file_size(*options.previous) : 0);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (input == 0 || pages <= 0 || page_size <= 0) return;
  const std::size_t half_memory =
      static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 2;
  (void)mi_reserve_os_memory(std::min(input, half_memory / 8) * 8, true, false);
}

}  // namespace
#endif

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
  if (auto checked = service::tools::check_files(*options, *closed); !checked) {
    std::fprintf(stderr, "%s\n", checked.error().c_str());
    return service::tools::EXIT_INPUT_ERROR;
  }
#if SERVICE_TOOLS_WITH_MIMALLOC
  reserve_heap(*options);
#endif
  try {
    return service::tools::run(*options);
  } catch (const std::bad_alloc&) {
    std::fputs("recipient-ingest: out of memory\n", stderr);
    return service::tools::EXIT_INPUT_ERROR;
  }
}
