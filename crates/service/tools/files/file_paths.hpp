// Paths as the tool writes through them: where a chain of symbolic links
// leads, and what names one file whatever the spelling.
//
// Plain functions over the file system; safe from any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace service::tools {

// The file that `path` leads to once its symbolic links are followed.
struct LinkTarget {
  std::string path{};  // the path itself when it is no link; need not exist
  bool system{false};  // the path or a link on the way is under /dev or /proc
};

// Follows the links from `path` (a relative link counts from its own
// folder). Fails with "PATH: too many levels of symbolic links".
[[nodiscard]] std::expected<LinkTarget, std::string> follow_links(
    std::string_view path);

// A file by device and inode, or, for one that does not exist yet, by the
// device and inode of its folder and its name there.
struct FileIdentity {
  dev_t device{};
  ino_t inode{};
  std::string name{};  // empty for a file that exists
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Who `path` names; nullopt when neither it nor its folder can be looked at.
[[nodiscard]] std::optional<FileIdentity> identity_of(std::string_view path);

// The snapshot a run writes: the path as given, which messages name, and the
// file it leads to, which the lock lies beside and the new snapshot replaces.
struct SnapshotPath {
  std::string named{};
  std::string target{};  // no link left to follow; need not exist yet
};

// Where the snapshot at `path` leads, worked out once for the whole run.
// Fails with "PATH: too many levels of symbolic links", or "PATH: not a
// regular file; a snapshot must be one" when it leads to something else.
[[nodiscard]] std::expected<SnapshotPath, std::string> snapshot_path(
    std::string_view path);

// The folder part of `path` ("." for a bare name) and the name in it.
[[nodiscard]] std::string folder_of(std::string_view path);
[[nodiscard]] std::string name_of(std::string_view path);

}  // namespace service::tools
