#include "files/replaced_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <utility>

#include "files/file_paths.hpp"

namespace service::tools {
namespace {

std::unexpected<ReplaceError> failure(ReplaceStep step, int error) {
  return std::unexpected(ReplaceError{step, error});
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// "TARGET.tmp-PID-": every temporary name of this run starts so.
std::string temporary_prefix(std::string_view target) {
  return std::string(target) + ".tmp-" + std::to_string(::getpid()) + "-";
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The pid in NAME.tmp-PID-XXXXXX, or 0 when `entry` is no such name.
pid_t temporary_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = std::string(name) + ".tmp-";
  if (!entry.starts_with(prefix)) return 0;
  entry.remove_prefix(prefix.size());
  pid_t pid = 0;
  const auto [end, error] =
      std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  if (error != std::errc() || pid <= 0 || end == entry.data() ||
      std::string_view(end, entry.data() + entry.size()).size() != 7 ||
      *end != '-') {
    return 0;
  }
  return pid;
}

// Removes the named temporary files beside `target` of runs that are gone.
void remove_stale_temporaries(std::string_view target) {
  DIR* folder = ::opendir(folder_of(target).c_str());
  if (folder == nullptr) return;
  const std::string name = name_of(target);
  while (const dirent* entry = ::readdir(folder)) {
    const pid_t owner = temporary_owner(entry->d_name, name);
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 &&
        errno == ESRCH) {
      ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
  }
  ::closedir(folder);
}

// Gives the new file the old one's owner, group and mode. Setting the owner
// may be refused (it needs privilege); the group alone may still be allowed.
std::expected<void, ReplaceError> keep_attributes(int fd,
                                                  const struct stat& old) {
  struct stat fresh {};
  if (::fstat(fd, &fresh) != 0) return failure(ReplaceStep::Create, errno);
  if (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
  }
  // After the owner: changing it clears the set-id bits.
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    return failure(ReplaceStep::Create, errno);
  }
  return {};
}

}  // namespace

std::optional<std::string_view> sqlite_file_kind(std::string_view path) {
  // How each begins (sqlite.org/fileformat.html): the WAL's magic number
  // either way round, the journal's, and the shared memory's version
  // (3007000, as a little-endian machine writes it).
  struct Kind {
    std::string_view start;
    std::string_view name;
  };
  static constexpr Kind KINDS[] = {
      {{"SQLite format 3\0", 16}, "a SQLite database"},
      {"\x37\x7f\x06\x82", "a SQLite WAL"},
      {"\x37\x7f\x06\x83", "a SQLite WAL"},
      {"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", "a SQLite rollback journal"},
      {{"\x18\xe2\x2d\x00", 4}, "SQLite's shared memory"},
  };
  struct stat status {};
  const std::string name(path);
  // Never opened otherwise: opening a FIFO to read would wait for a writer.
  if (::stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char start[16];
  ssize_t got = 0;
  do {
    got = ::pread(fd, start, sizeof start, 0);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  const std::string_view begins(start,
                                got > 0 ? static_cast<std::size_t>(got) : 0);
  for (const Kind& kind : KINDS) {
    if (begins.starts_with(kind.start)) return kind.name;
  }
  return std::nullopt;
}

std::expected<ReplacedFile, ReplaceError> ReplacedFile::create(
    std::string_view target, mode_t new_mode, bool remove_stale) {
  ReplacedFile file;
  file.target_ = std::string(target);
  struct stat old {};
  const bool exists = ::stat(file.target_.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    return failure(ReplaceStep::NotRegular, EINVAL);
  }
  if (exists && sqlite_file_kind(file.target_)) {
    return failure(ReplaceStep::Database, EEXIST);
  }
  if (remove_stale) remove_stale_temporaries(target);

  file.fd_ = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                    new_mode);
  if (file.fd_ >= 0 && ::access(fd_path(file.fd_).c_str(), F_OK) != 0) {
    // Without /proc the file could never be linked.
    ::close(std::exchange(file.fd_, -1));
  }
  if (file.fd_ < 0) {
    // EISDIR and EOPNOTSUPP say that this kernel or file system has no
    // O_TMPFILE; a missing or closed folder fails the named file as well.
    file.temporary_ = temporary_prefix(target) + "XXXXXX";
    file.fd_ = ::mkostemp(file.temporary_.data(), O_CLOEXEC);
    if (file.fd_ < 0) {
      file.temporary_.clear();
      return failure(ReplaceStep::Create, errno);
    }
    if (::fchmod(file.fd_, new_mode & ~current_umask()) != 0) {
      return failure(ReplaceStep::Create, errno);
    }
  }
  if (exists) {
    if (auto kept = keep_attributes(file.fd_, old); !kept) {
      return std::unexpected(kept.error());
    }
  }
  return file;
}

ReplacedFile::ReplacedFile(ReplacedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

ReplacedFile::~ReplacedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<void, ReplaceError> ReplacedFile::flush() {
  if (::fsync(fd_) != 0) return failure(ReplaceStep::Write, errno);
  if (temporary_.empty()) {
    // Named only now, for the rename; a name taken already is tried again.
    std::random_device seed;
    std::minstd_rand random(seed());
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; temporary_.empty(); ++attempt) {
      std::string name = temporary_prefix(target_);
      for (int i = 0; i < 6; ++i) name += letters[random() % letters.size()];
      if (::linkat(AT_FDCWD, fd_path(fd_).c_str(), AT_FDCWD, name.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = std::move(name);
      } else if (errno != EEXIST || attempt == 100) {
        return failure(ReplaceStep::Replace, errno);
      }
    }
  }
  if (::close(std::exchange(fd_, -1)) != 0) {
    return failure(ReplaceStep::Write, errno);
  }
  return {};
}

std::expected<void, ReplaceError> ReplacedFile::replace() {
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return failure(ReplaceStep::Replace, errno);
  }
  temporary_.clear();
  // The rename itself lasts only once the folder is flushed too.
  const int folder =
      ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace service::tools
