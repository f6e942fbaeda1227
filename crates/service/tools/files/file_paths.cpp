/*
 * Follows symbolic links one at a time, so that the final path is known even when no file exists
 * there yet. Both the identity of a missing file and the place of a snapshot are built on that
 * walk. File system state is looked up afresh on each call, so an answer holds only as long as the
 * links and files stay as they were.
 */
#include "files/file_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "files/input_text.hpp"

namespace service::tools {
namespace {

// As many links as the kernel follows before it gives ELOOP.
constexpr int MAX_LINKS = 40;

bool is_system(std::string_view path) {
  return path.starts_with("/dev/") || path.starts_with("/proc/");
}

}  // namespace

std::string folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For `/x` the part before the slash is empty, so the root is named outright.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

std::expected<LinkTarget, std::string> follow_links(std::string_view path) {
  LinkTarget target{std::string(path), is_system(path)};
  // One look more than the links allowed: a chain of 40 ends on the last look, a chain of 41
  // fails.
  for (int links = 0; links <= MAX_LINKS; ++links) {
    struct stat status {};
    // A failed lookup ends the walk as a result, not an error, which is how a missing target is
    // returned.
    if (::lstat(target.path.c_str(), &status) != 0 ||
        !S_ISLNK(status.st_mode)) {
      return target;
    }
    // st_size is 0 for the links under /proc; no usable link is longer.
    std::string next(PATH_MAX, '\0');
    const ssize_t size =
        ::readlink(target.path.c_str(), next.data(), next.size());
    // A full buffer may hold a cut-off target, so the link itself is returned instead.
    if (size < 0 || static_cast<std::size_t>(size) == next.size()) {
      return target;
    }
    next.resize(static_cast<std::size_t>(size));
    // From `/a/b`, a link to `c` becomes `/a/c`.
    if (!next.starts_with('/')) next = folder_of(target.path) + "/" + next;
    target.path = std::move(next);
    target.system = target.system || is_system(target.path);
  }
  return std::unexpected(std::string(path) +
                         ": too many levels of symbolic links");
}

std::optional<FileIdentity> identity_of(std::string_view path) {
  struct stat status {};
  if (::stat(std::string(path).c_str(), &status) == 0) {
    return FileIdentity{status.st_dev, status.st_ino, {}};
  }
  // Missing files, dangling links included, go on to be identified by folder and name.
  if (errno != ENOENT) return std::nullopt;
  auto target = follow_links(path);
  if (!target) return std::nullopt;
  if (::stat(folder_of(target->path).c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileIdentity{status.st_dev, status.st_ino, name_of(target->path)};
}

std::expected<SnapshotPath, std::string> snapshot_path(std::string_view path) {
  auto target = follow_links(path);
  if (!target) return std::unexpected(target.error());
  struct stat status {};
  // A failed `stat` passes, since the snapshot may not exist yet.
  if (::stat(target->path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return std::unexpected(display_name(path) +
                           ": not a regular file; a snapshot must be one");
  }
  return SnapshotPath{.named = std::string(path),
                      .target = std::move(target->path)};
}

}  // namespace service::tools
