// The lock that makes one run at a time the writer of a snapshot: `flock` on
// "TARGET.lock" beside the file the snapshot path leads to, held from
// reading the previous snapshot to renaming the new one. A killed run
// releases it by dying; a lock file left behind by one is taken over.
//
// One object serves one thread.
#pragma once

#include <expected>
#include <string>

#include "files/file_paths.hpp"

namespace service::tools {

class SnapshotLock {
 public:
  // Takes the lock of the snapshot at `path`, waiting at most
  // `wait_seconds` for another run to release it. Fails with "PATH is being
  // written by another run", or "PATH: what is wrong".
  [[nodiscard]] static std::expected<SnapshotLock, std::string> take(
      const SnapshotPath& path, double wait_seconds);

  SnapshotLock(SnapshotLock&& other) noexcept;
  SnapshotLock& operator=(SnapshotLock&&) = delete;
  // Removes the lock file, then releases the lock.
  ~SnapshotLock();

 private:
  SnapshotLock() = default;

  std::string lock_path_;
  int fd_ = -1;
};

}  // namespace service::tools
