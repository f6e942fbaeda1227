// An SQLite VFS for the store's tests that passes every call to the VFS it
// wraps, and fails the n-th call of the kinds asked with the code asked, as
// SQLite's own tests fail each I/O call in turn. Nothing outside the tests
// knows of it: a FaultVfs makes itself the default VFS while it lives, so
// that every connection opened meanwhile goes through it, and gives the
// default back when it ends. A sync it lets through returns at once: the
// files are as every connection sees them, only not flushed to the disk;
// and SQLite's sleeps between lock retries return at once.
//
// Threads: one FaultVfs at a time in a process; its counting is atomic, so
// connections on other threads may use it, but a test arms it from one.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace service::sync::recipient_store::testing {

// The calls a fault may hit, as bits of FaultPlan::kinds.
enum FaultKind : std::uint32_t {
  FAULT_OPEN = 1u << 0,       // xOpen of any file (store, WAL, journal)
  FAULT_READ = 1u << 1,       // xRead
  FAULT_WRITE = 1u << 2,      // xWrite
  FAULT_SYNC = 1u << 3,       // xSync
  FAULT_TRUNCATE = 1u << 4,   // xTruncate
  FAULT_LOCK = 1u << 5,       // xLock, and xShmLock taking a lock
  FAULT_SHM_MAP = 1u << 6,    // xShmMap, the WAL's index
  FAULT_FILE_SIZE = 1u << 7,  // xFileSize
  FAULT_ALL_IO = (1u << 8) - 1,
};

struct FaultPlan {
  std::uint32_t kinds = 0;   // FaultKind bits; the calls counted together
  std::int64_t fail_at = 0;  // the call (from 1) that fails; 0: none
  // The code it fails with; 0: the kind's own (SQLITE_CANTOPEN for an open,
  // SQLITE_IOERR_READ for a read, ..., SQLITE_BUSY for a lock). An open
  // given SQLITE_READONLY opens the file read-only instead, as the real VFS
  // does for a file this user may not write.
  int code = 0;
  bool persist = false;  // every counted call after the n-th fails too
};

class FaultVfs {
 public:
  // Registers the layer over the default VFS and makes it the default.
  FaultVfs();
  // Makes the VFS that was the default before the default again.
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // Starts counting the plan's calls from zero.
  void arm(const FaultPlan& plan);
  // Stops failing and counting; calls pass through again.
  void disarm();
  // The counted calls since arm(), and how many of them were failed.
  [[nodiscard]] std::int64_t calls() const;
  [[nodiscard]] std::int64_t failed() const;
  // "write #12 failed with 778", for a test's trace; empty when none did.
  [[nodiscard]] std::string first_failure() const;

  // Whether files opened from now on offer SQLite shared memory, which WAL
  // mode needs (some network file systems do not); on by default.
  void set_shared_memory(bool offered);

  // The name of the VFS it wraps, for a connection that must go around it.
  [[nodiscard]] const char* real_name() const;

 private:
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
};

}  // namespace service::sync::recipient_store::testing
