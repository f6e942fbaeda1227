// A store's backup: SQLite's online backup API copying every page in one
// step. One step is one read transaction, so the copy is one committed
// state; in WAL mode it waits for no writer and no writer waits for it. A
// step at a time would start over at every commit of another connection,
// and under a steady writer might never end. VACUUM INTO would rebuild every
// b-tree, where the backup copies pages as they are.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/integrity.hpp"
#include "sync/recipient_store/new_file.hpp"
#include "sync/recipient_store/sqlite_engine.hpp"

namespace service::sync::recipient_store {
namespace {

bool same_name(const std::string& a, const std::string& b) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(a, ignored) ==
         std::filesystem::weakly_canonical(b, ignored);
}

struct BackupFinisher {
  void operator()(sqlite3_backup* backup) const noexcept {
    sqlite3_backup_finish(backup);
  }
};

// Copies `from` into the empty file `made` and checks the copy.
std::expected<void, StoreError> copy_into(detail::StoreConnection& from,
                                          const std::string& made,
                                          const std::string& target) {
  const auto failed = [&](const detail::SqliteFailure& failure) {
    StoreError error = from.error(failure, "back up");
    error.message += " (into " + target + ")";
    return std::unexpected(std::move(error));
  };
  auto opened = detail::Connection::open(made, SQLITE_OPEN_READWRITE |
                                                   SQLITE_OPEN_NOMUTEX |
                                                   SQLITE_OPEN_EXRESCODE);
  if (!opened) return failed(opened.error());
  detail::Connection& to = *opened;
  std::unique_ptr<sqlite3_backup, BackupFinisher> backup(
      sqlite3_backup_init(to.get(), "main", from.db.get(), "main"));
  if (!backup) return failed(to.failure(sqlite3_errcode(to.get())));
  const auto deadline = std::chrono::steady_clock::now() + from.read_wait;
  for (;;) {
    const int code = sqlite3_backup_step(backup.get(), -1);
    if (code == SQLITE_DONE) break;
    // Busy only while another connection recovers the store or makes it.
    if ((code == SQLITE_BUSY || code == SQLITE_LOCKED) &&
        std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    backup.reset();
    return failed(from.db.failure(code));
  }
  backup.reset();
  if (const int code = sqlite3_errcode(to.get()); code != SQLITE_OK) {
    return failed(to.failure(code));
  }
  // A damaged store copies into a damaged backup; no one is to trust it.
  auto damage = detail::first_damage(to);
  if (!damage) return failed(damage.error());
  if (*damage) {
    return std::unexpected(
        from.error(StoreErrorKind::Corrupt,
                   "the store is damaged, so no backup was made: " + **damage));
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> detail::SqliteEngine::backup_to(
    std::string_view target_view) {
  detail::StoreConnection& c = *connection_;
  const std::string target(target_view);
  if (c.in_transaction()) {
    return std::unexpected(c.error(StoreErrorKind::InvalidArgument,
                                   "back up while a write session is open"));
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (same_name(target, c.path + suffix)) {
      return std::unexpected(
          c.error(StoreErrorKind::InvalidArgument,
                  "cannot back up over the store's own file " + target));
    }
  }
  const auto exists = [&] {
    struct stat seen {};
    return ::lstat(target.c_str(), &seen) == 0;
  };
  const auto target_exists = [&] {
    return c.error(StoreErrorKind::InvalidArgument,
                   "cannot back up: " + target +
                       " exists; a backup is written as a new file");
  };
  if (exists()) return std::unexpected(target_exists());
  auto made = detail::make_file_beside(target);
  if (!made) {
    return std::unexpected(c.error(
        made.error() == ENOSPC ? StoreErrorKind::Full : StoreErrorKind::Io,
        "cannot back up into " + target + ": " + std::strerror(made.error())));
  }
  if (auto copied = copy_into(c, *made, target); !copied) {
    detail::remove_made(*made);
    return std::unexpected(std::move(copied.error()));
  }
  // The copy's connection is closed: whatever SQLite kept beside it goes.
  ::unlink((*made + "-wal").c_str());
  ::unlink((*made + "-shm").c_str());
  ::unlink((*made + "-journal").c_str());
  if (auto placed = detail::place_file(*made, target); !placed) {
    if (placed.error() == EEXIST) return std::unexpected(target_exists());
    return std::unexpected(c.error(
        placed.error() == ENOSPC ? StoreErrorKind::Full : StoreErrorKind::Io,
        "cannot back up into " + target + ": " +
            std::strerror(placed.error())));
  }
  return {};
}

}  // namespace service::sync::recipient_store
