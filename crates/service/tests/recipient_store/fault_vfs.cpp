/*
 * Wraps SQLite's default VFS so that a chosen file call can be made to fail, while calls that are
 * let through go on to the real VFS. Registering it as the default routes connections that name no
 * VFS through vfs_open, which places a real file behind each wrapped one and gives it a method
 * table. The wrapped calls that can fail first ask fault(), which counts them and decides from the
 * armed plan. That plan and its counters are globals shared by all files and threads, because
 * SQLite's callbacks are plain functions. Arm a plan, run the database work, then read the counts
 * and the first failure.
 */
#include "recipient_store/fault_vfs.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace service::sync::recipient_store::testing {
namespace {

constexpr const char* FAULT_VFS_NAME = "recipient-store-faults";

// The plan armed now; read by every file call, so plain atomics.
std::atomic<std::uint32_t> armed_kinds{0};
// Counted from 1 over the calls of the armed kinds; 0 means count them but fail none.
std::atomic<std::int64_t> fail_at{0};
// 0 leaves the choice to own_code(); another value is returned for whichever kind fails.
std::atomic<int> fail_code{0};
std::atomic<bool> persist{false};
std::atomic<std::int64_t> counted{0};
std::atomic<std::int64_t> failures{0};
// Guards only the text below, which cannot be atomic; the numbers need no lock.
std::mutex first_mutex;
std::string first;  // the first failure's description

// Set before the VFS is registered, since the wrappers use it without a null check.
sqlite3_vfs* real_vfs = nullptr;

// The code a failing call gives when the plan names none, matched to the operation so that SQLite
// sees an error that call could really return.
int own_code(FaultKind kind) {
  switch (kind) {
    case FAULT_OPEN:
      return SQLITE_CANTOPEN;
    case FAULT_READ:
      return SQLITE_IOERR_READ;
    case FAULT_WRITE:
      return SQLITE_IOERR_WRITE;
    case FAULT_SYNC:
      return SQLITE_IOERR_FSYNC;
    case FAULT_TRUNCATE:
      return SQLITE_IOERR_TRUNCATE;
    case FAULT_LOCK:
      return SQLITE_BUSY;
    case FAULT_SHM_MAP:
      return SQLITE_IOERR_SHMMAP;
    case FAULT_FILE_SIZE:
      return SQLITE_IOERR_FSTAT;
    default:
      return SQLITE_IOERR;
  }
}

const char* kind_text(FaultKind kind) {
  switch (kind) {
    case FAULT_OPEN:
      return "open";
    case FAULT_READ:
      return "read";
    case FAULT_WRITE:
      return "write";
    case FAULT_SYNC:
      return "sync";
    case FAULT_TRUNCATE:
      return "truncate";
    case FAULT_LOCK:
      return "lock";
    case FAULT_SHM_MAP:
      return "shm map";
    case FAULT_FILE_SIZE:
      return "file size";
    default:
      return "call";
  }
}

// SQLITE_OK to go on with the real call, else the code to fail it with.
int fault(FaultKind kind) {
  // Kinds are bits, so one plan can arm several. A call of an unarmed kind is not even counted and
  // cannot shift the number of the call to fail.
  if ((armed_kinds.load() & kind) == 0) return SQLITE_OK;
  const std::int64_t call = ++counted;
  const std::int64_t at = fail_at.load();
  // With fail_at 3, calls 1 and 2 pass and call 3 fails. Call 4 and later pass again, unless
  // persist is set, in which case they fail too.
  if (at == 0 || call < at || (call > at && !persist.load())) return SQLITE_OK;
  const int code = fail_code.load() != 0 ? fail_code.load() : own_code(kind);
  // The atomic increment lets just one thread see 1, so later failures never overwrite the text.
  // The number in it counts all armed kinds together: "write #3" is the third armed call, not
  // necessarily the third write.
  if (++failures == 1) {
    const std::lock_guard lock(first_mutex);
    first = std::string(kind_text(kind)) + " #" + std::to_string(call) +
            " failed with " + std::to_string(code);
  }
  return code;
}

// Our file, then the real VFS's file in the bytes after it.
struct FaultFile {
  // Must stay first: SQLite holds a pointer to this member, and real_of() casts it back to the
  // whole struct.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file)->real;
}

int file_close(sqlite3_file* file) {
  return real_of(file)->pMethods->xClose(real_of(file));
}
// A fault returns before the real read, so the buffer is left as it was.
int file_read(sqlite3_file* file, void* buffer, int amount,
              sqlite3_int64 offset) {
  if (const int code = fault(FAULT_READ); code != SQLITE_OK) return code;
  return real_of(file)->pMethods->xRead(real_of(file), buffer, amount, offset);
}
int file_write(sqlite3_file* file, const void* buffer, int amount,
               sqlite3_int64 offset) {
  if (const int code = fault(FAULT_WRITE); code != SQLITE_OK) return code;
  return real_of(file)->pMethods->xWrite(real_of(file), buffer, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int code = fault(FAULT_TRUNCATE); code != SQLITE_OK) return code;
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
  // Counted, never made: a flush to the disk guards against a power cut,
  // which no test makes, and costs the loops most of their time.
  static_cast<void>(file);
  static_cast<void>(flags);
  return fault(FAULT_SYNC);
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int code = fault(FAULT_FILE_SIZE); code != SQLITE_OK) return code;
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
// Shares its kind, and so its count, with the shared-memory locks taken in file_shm_lock().
int file_lock(sqlite3_file* file, int level) {
  if (const int code = fault(FAULT_LOCK); code != SQLITE_OK) return code;
  return real_of(file)->pMethods->xLock(real_of(file), level);
}
int file_unlock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xUnlock(real_of(file), level);
}
int file_check_reserved(sqlite3_file* file, int* reserved) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), reserved);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int file_sector_size(sqlite3_file* file) {
  return real_of(file)->pMethods->xSectorSize(real_of(file));
}
int file_device(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}
int file_shm_map(sqlite3_file* file, int page, int size, int extend,
                 void volatile** mapped) {
  if (const int code = fault(FAULT_SHM_MAP); code != SQLITE_OK) return code;
  return real_of(file)->pMethods->xShmMap(real_of(file), page, size, extend,
                                          mapped);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  // Letting a lock go cannot fail in SQLite's eyes; only taking one counts.
  if ((flags & SQLITE_SHM_LOCK) != 0) {
    if (const int code = fault(FAULT_LOCK); code != SQLITE_OK) return code;
  }
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) {
  real_of(file)->pMethods->xShmBarrier(real_of(file));
}
int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount,
               void** pointer) {
  // No memory-mapped reads, so that every read goes through xRead.
  static_cast<void>(file);
  static_cast<void>(offset);
  static_cast<void>(amount);
  *pointer = nullptr;
  return SQLITE_OK;
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), offset, pointer);
}

const sqlite3_io_methods FAULT_METHODS = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

// The same without shared memory: SQLite then refuses WAL mode.
const sqlite3_io_methods NO_SHM_METHODS = [] {
  // Copied from the full table, so faults on reads, writes and locks work the same in both modes.
  sqlite3_io_methods methods = FAULT_METHODS;
  // Version 1 ends at xDeviceCharacteristics; SQLite reads nothing after.
  methods.iVersion = 1;
  methods.xShmMap = nullptr;
  methods.xShmLock = nullptr;
  methods.xShmBarrier = nullptr;
  methods.xShmUnmap = nullptr;
  methods.xFetch = nullptr;
  methods.xUnfetch = nullptr;
  return methods;
}();
// Looked at only when a file is opened; files already open keep the table they got.
std::atomic<bool> shared_memory{true};

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file,
             int flags, int* out_flags) {
  auto* ours = reinterpret_cast<FaultFile*>(file);
  // Cleared before a fault can return, because SQLite would otherwise call xClose on a file that
  // was never opened.
  ours->base.pMethods = nullptr;
  // SQLite allocates szOsFile bytes per file, which the constructor sizes for both parts.
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  static_cast<void>(vfs);
  int open_flags = flags;
  // SQLITE_READONLY is the one code that does not stop the open: it goes on with weaker flags, yet
  // fault() has already counted it as a failure.
  if (const int failed = fault(FAULT_OPEN); failed == SQLITE_READONLY) {
    // As the real VFS does when the file may not be written: read-only.
    open_flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                 SQLITE_OPEN_READONLY;
  } else if (failed != SQLITE_OK) {
    return failed;
  }
  const int code =
      real_vfs->xOpen(real_vfs, name, ours->real, open_flags, out_flags);
  // SQLite closes a file whose open failed only when it has methods.
  if (ours->real->pMethods != nullptr) {
    // Follows the real file's methods rather than the result code, so a failed open that still
    // needs closing reaches the real xClose.
    ours->base.pMethods =
        shared_memory.load() ? &FAULT_METHODS : &NO_SHM_METHODS;
  }
  return code;
}
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return real_vfs->xAccess(real_vfs, name, flags, result);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) {
  return real_vfs->xDlOpen(real_vfs, name);
}
void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
  real_vfs->xDlError(real_vfs, size, out);
}
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) {
  real_vfs->xDlClose(real_vfs, handle);
}
int vfs_randomness(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xRandomness(real_vfs, size, out);
}
int vfs_sleep(sqlite3_vfs*, int microseconds) {
  // A wait for a lock only a fault holds would be waited out in full: the
  // time is counted as slept, so that SQLite's retries end as they would.
  return microseconds;
}
int vfs_current_time(sqlite3_vfs*, double* now) {
  return real_vfs->xCurrentTime(real_vfs, now);
}
int vfs_last_error(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xGetLastError(real_vfs, size, out);
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
  return real_vfs->xCurrentTimeInt64(real_vfs, now);
}

}  // namespace

// Only one instance may live at a time: a second would find the first as the default, and the
// wrappers would then forward to themselves. SQLite keeps the address of vfs_, so the object must
// also stay in place until it is destroyed.
FaultVfs::FaultVfs() {
  real_ = sqlite3_vfs_find(nullptr);
  if (real_ == nullptr) std::abort();
  real_vfs = real_;
  // With 8-byte pointers FaultFile takes 16 bytes, so a real file of 120 bytes makes szOsFile 136
  // and starts at offset 16. Version 2 ends at xCurrentTimeInt64, so SQLite does not look at the
  // system call entries.
  vfs_ = sqlite3_vfs{
      .iVersion = 2,
      .szOsFile = static_cast<int>(sizeof(FaultFile)) + real_->szOsFile,
      .mxPathname = real_->mxPathname,
      .pNext = nullptr,
      .zName = FAULT_VFS_NAME,
      .pAppData = nullptr,
      .xOpen = vfs_open,
      .xDelete = vfs_delete,
      .xAccess = vfs_access,
      .xFullPathname = vfs_full_pathname,
      .xDlOpen = vfs_dl_open,
      .xDlError = vfs_dl_error,
      .xDlSym = vfs_dl_sym,
      .xDlClose = vfs_dl_close,
      .xRandomness = vfs_randomness,
      .xSleep = vfs_sleep,
      .xCurrentTime = vfs_current_time,
      .xGetLastError = vfs_last_error,
      .xCurrentTimeInt64 = vfs_current_time_int64,
      .xSetSystemCall = nullptr,
      .xGetSystemCall = nullptr,
      .xNextSystemCall = nullptr,
  };
  // Clears what an earlier instance may have left armed, before SQLite can reach the wrappers.
  disarm();
  if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) std::abort();
}

// Connections opened through this VFS must be closed first, as they still point to vfs_.
FaultVfs::~FaultVfs() {
  disarm();
  shared_memory = true;
  // The real VFS becomes the default again before ours goes, so that SQLite is not left to pick
  // another one.
  static_cast<void>(sqlite3_vfs_register(real_, 1));
  static_cast<void>(sqlite3_vfs_unregister(&vfs_));
}

void FaultVfs::arm(const FaultPlan& plan) {
  // Kinds are cleared first and set last, so calls starting on other threads meanwhile pass
  // uncounted instead of meeting a half-written plan.
  armed_kinds = 0;
  counted = 0;
  failures = 0;
  {
    const std::lock_guard lock(first_mutex);
    first.clear();
  }
  fail_at = plan.fail_at;
  fail_code = plan.code;
  persist = plan.persist;
  armed_kinds = plan.kinds;
}

// Leaves the counters and the text alone, so results can still be read afterwards; the next arm()
// resets them.
void FaultVfs::disarm() { armed_kinds = 0; }

void FaultVfs::set_shared_memory(bool offered) { shared_memory = offered; }

// After a run with fail_at 0 this is how many calls could be failed: if it gives 12, fail_at 1 to
// 12 covers each of them in a repeat of the same work.
std::int64_t FaultVfs::calls() const { return counted.load(); }
std::int64_t FaultVfs::failed() const { return failures.load(); }

// Returns a copy made under the lock; it is empty when nothing has failed since arm().
std::string FaultVfs::first_failure() const {
  const std::lock_guard lock(first_mutex);
  return first;
}

const char* FaultVfs::real_name() const { return real_->zName; }

}  // namespace service::sync::recipient_store::testing
