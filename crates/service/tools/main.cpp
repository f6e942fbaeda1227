// recipient-ingest: the ingest over an exported table and the previous
// snapshot, from the command line. See README.md beside this file.
#include <csignal>
#include <cstdio>

#include "command_line.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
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
  return service::tools::run(*options);
}
