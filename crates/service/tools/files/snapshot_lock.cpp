#include "files/snapshot_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "files/file_paths.hpp"
#include "files/input_text.hpp"

namespace service::tools {
namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

// Whether the locked `fd` is still the file at `path`: the run that held
// it before may have removed it (see the destructor) while we waited.
bool still_named(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::expected<SnapshotLock, std::string> SnapshotLock::take(
    const SnapshotPath& snapshot, double wait_seconds) {
  const std::string_view path = snapshot.named;
  SnapshotLock lock;
  lock.lock_path_ = snapshot.target + ".lock";
  // Capped at a year, so that the clock's count cannot overflow.
  constexpr double MAX_WAIT_SECONDS = 365.0 * 24 * 60 * 60;
  const double wait =
      wait_seconds > 0 ? std::min(wait_seconds, MAX_WAIT_SECONDS) : 0;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(wait));
  while (true) {
    const int fd = ::open(lock.lock_path_.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected(failure_message(
          path, "cannot create the lock file beside it", errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (still_named(fd, lock.lock_path_)) {
        lock.fd_ = fd;
        return lock;
      }
      ::close(fd);
      continue;
    }
    const int error = errno;
    ::close(fd);
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      return std::unexpected(failure_message(path, "cannot lock it", error));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(display_name(path) +
                             " is being written by another run");
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

SnapshotLock::SnapshotLock(SnapshotLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      fd_(std::exchange(other.fd_, -1)) {}

SnapshotLock::~SnapshotLock() {
  if (fd_ < 0) return;
  // Removed while still held, so that a run that opened it meanwhile sees it
  // is no longer the lock file and opens the new one.
  ::unlink(lock_path_.c_str());
  ::close(fd_);
}

}  // namespace service::tools
