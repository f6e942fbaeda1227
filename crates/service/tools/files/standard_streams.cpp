/*
 * Walks descriptors 0, 1 and 2 in ascending order and puts /dev/null on each closed one; the order
 * matters, because by then no lower descriptor is free.
 */
#include "files/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace service::tools {
namespace {

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

std::expected<ClosedStreams, int> reopen_closed_streams() {
  ClosedStreams closed;
  bool* const flags[] = {&closed.input, &closed.output, &closed.error};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!is_closed(fd)) continue;
    // open() returns the lowest free descriptor, which is this one.
    const int opened =
        ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return std::unexpected(errno);
    // Another number means the descriptors changed since the check.
    if (opened != fd) {
      ::close(opened);
      return std::unexpected(EBADF);
    }
    *flags[fd] = true;
  }
  return closed;
}

}  // namespace service::tools
