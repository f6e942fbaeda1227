/*
 * Builds a file under a temporary name and publishes it under its final one. A caller takes a name
 * from make_file_beside, fills that file, then calls place_file, or remove_made to give up.
 * Failures travel as errno values, saved before a later call could overwrite them.
 */
#include "sync/recipient_store/new_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace service::sync::recipient_store::detail {
namespace {

// A bare name such as "store.db" has an empty parent path, which open(2) would refuse, so it
// becomes ".".
std::string folder_of(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

int sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is read before close, which may set its own.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return synced;
}

}  // namespace

std::expected<std::string, int> make_file_beside(const std::string& target) {
  // Staying in the target's folder keeps both names on one file system, as link and rename need.
  std::string name = target + ".new-XXXXXX";
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  // mkstemp makes the file 0600 whatever the umask.
  const int fd = ::mkostemp(text.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ::close(fd);
  return std::string(text.data());
}

std::expected<void, int> place_file(const std::string& made,
                                    const std::string& target) {
  int failed = sync_path(made, O_RDONLY);
  // link(2) rather than rename(2): it never replaces a file that exists. A
  // file system without hard links may still rename without replacing.
  if (failed == 0 && ::link(made.c_str(), target.c_str()) != 0) {
    failed = errno;
    if (failed == EPERM || failed == EOPNOTSUPP || failed == ENOSYS) {
      failed = ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.c_str(),
                           RENAME_NOREPLACE) == 0
                   ? 0
                   : errno;
    }
  }
  ::unlink(made.c_str());
  if (failed != 0) return std::unexpected(failed);
  // The new name is an entry of the folder, so it survives a crash only once the folder is synced.
  if (const int synced = sync_path(folder_of(target), O_RDONLY | O_DIRECTORY);
      synced != 0) {
    return std::unexpected(synced);
  }
  return {};
}

void remove_made(const std::string& made) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((made + suffix).c_str());
  }
}

}  // namespace service::sync::recipient_store::detail
