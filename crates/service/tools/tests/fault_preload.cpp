// A library the tool's tests preload (LD_PRELOAD) into the tool to fail its
// file writes: it stands in front of libc's write, pwrite, fsync, fdatasync,
// ftruncate, rename and linkat, which SQLite's own I/O goes through too, and
// counts the calls on files under one folder. Configured by the environment:
//   FAULT_UNDER    the folder whose files count (a relative path is taken
//                  from the working folder); nothing counts without it
//   FAULT_AT       the count, from 1, of the call that fails
//   FAULT_ERRNO    the errno it fails with (a number; EIO without it)
//   FAULT_PERSIST  "1": every counted call from FAULT_AT on fails too, as a
//                  full disk does
//   FAULT_MARK     a file made when the first fault is injected, so the test
//                  knows when a run went past the last call
//   FAULT_COUNT    a file the count of calls is written to as the tool
//                  exits, so that a run without faults (FAULT_AT past
//                  them all) tells how many points a loop has
// Built for the tests only; no code of the tool knows about it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct Settings {
  const char* under = nullptr;
  long at = 0;
  int error = EIO;
  bool persist = false;
  const char* mark = nullptr;
  const char* count = nullptr;
};

const Settings& settings() {
  static const Settings read = [] {
    Settings s;
    s.under = std::getenv("FAULT_UNDER");
    if (const char* at = std::getenv("FAULT_AT")) s.at = std::atol(at);
    if (const char* error = std::getenv("FAULT_ERRNO")) {
      s.error = std::atoi(error);
    }
    const char* persist = std::getenv("FAULT_PERSIST");
    s.persist = persist != nullptr && std::string_view(persist) == "1";
    s.mark = std::getenv("FAULT_MARK");
    s.count = std::getenv("FAULT_COUNT");
    return s;
  }();
  return read;
}

std::atomic<long> counted{0};

bool under(std::string_view path) {
  const std::string_view folder = settings().under;
  return path.starts_with(folder) &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether the file at `path` counts; a relative one is under the working
// folder.
bool counts_path(const char* path) {
  if (settings().under == nullptr || path == nullptr) return false;
  if (path[0] == '/') return under(path);
  char here[PATH_MAX];
  return ::getcwd(here, sizeof here) != nullptr && under(here);
}

bool counts_fd(int fd) {
  if (settings().under == nullptr) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t got = ::readlink(link, target, sizeof target - 1);
  if (got <= 0) return false;
  return under(std::string_view(target, static_cast<std::size_t>(got)));
}

// Whether this counted call is the one to fail; sets errno when it is.
bool inject(bool counts) {
  if (!counts || settings().at <= 0) return false;
  const long n = counted.fetch_add(1) + 1;
  const bool fails =
      settings().persist ? n >= settings().at : n == settings().at;
  if (!fails) return false;
  if (n == settings().at && settings().mark != nullptr) {
    const int saved = errno;
    const int fd =
        ::open(settings().mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    errno = saved;
  }
  errno = settings().error;
  return true;
}

// Runs as the tool exits (returning from main, or std::exit).
[[gnu::destructor]] void write_count() {
  if (settings().count == nullptr) return;
  const int saved = errno;
  if (std::FILE* out = std::fopen(settings().count, "we")) {
    std::fprintf(out, "%ld\n", counted.load());
    std::fclose(out);
  }
  errno = saved;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (inject(counts_fd(fd))) return -1;
  return real(fd, bytes, size);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (inject(counts_fd(fd))) return -1;
  return real(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off64_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (inject(counts_fd(fd))) return -1;
  return real(fd, bytes, size, offset);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (inject(counts_fd(fd))) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (inject(counts_fd(fd))) return -1;
  return real(fd);
}

int ftruncate(int fd, off_t size) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  if (inject(counts_fd(fd))) return -1;
  return real(fd, size);
}

int ftruncate64(int fd, off64_t size) {
  static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
  if (inject(counts_fd(fd))) return -1;
  return real(fd, size);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (inject(counts_path(to))) return -1;
  return real(from, to);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to,
           int flags) {
  static const auto real =
      next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (inject(to_folder == AT_FDCWD && counts_path(to))) return -1;
  return real(from_folder, from, to_folder, to, flags);
}

}  // extern "C"
