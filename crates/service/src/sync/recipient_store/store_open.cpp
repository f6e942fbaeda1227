// Opening a store: a new one made whole beside its path first, an existing
// one checked to be a recipients' store of a schema this build knows, then
// set up for writing and migrated.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/integrity.hpp"
#include "sync/recipient_store/new_file.hpp"
#include "sync/recipient_store/record_binding.hpp"
#include "sync/recipient_store/schema.hpp"
#include "sync/recipient_store/schema_migration.hpp"
#include "sync/recipient_store/sqlite_engine.hpp"

namespace service::sync::recipient_store {
namespace detail {
namespace {

bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::string hex_id(std::int64_t id) {
  char text[24];
  std::snprintf(
      text, sizeof text, "0x%08llx",
      static_cast<unsigned long long>(static_cast<std::uint32_t>(id)));
  return text;
}

// Opens the store in `file`, named `shown` in its messages and its path.
std::expected<std::unique_ptr<StoreConnection>, StoreError> open_connection(
    const std::string& file, std::string shown, const OpenOptions& options) {
  auto connection = std::make_unique<StoreConnection>();
  StoreConnection& c = *connection;
  c.path = std::move(shown);
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  auto opened = Connection::open(file, flags);
  if (!opened) return std::unexpected(c.error(opened.error(), "open"));
  c.db = std::move(*opened);
  if (auto added = add_pack_function(c.db); !added) {
    return std::unexpected(c.error(added.error(), "open"));
  }
  c.read_wait = options.wait;
  c.set_wait(options.wait);
  if (!options.read_only && sqlite3_db_readonly(c.db.get(), "main") == 1) {
    return std::unexpected(
        c.error(StoreErrorKind::ReadOnly,
                "the store cannot be written (a read-only file)"));
  }

  auto seen = inspect(c);
  if (!seen) return std::unexpected(std::move(seen.error()));
  const bool empty =
      seen->application_id == 0 && seen->user_version == 0 && seen->tables == 0;
  if (empty && !options.create) {
    return std::unexpected(
        c.error(StoreErrorKind::ForeignDatabase,
                "is an empty database, not a recipients' store; create it "
                "first"));
  }
  if (!empty && seen->application_id != APPLICATION_ID) {
    return std::unexpected(
        c.error(StoreErrorKind::ForeignDatabase,
                "is a database of another program (application id " +
                    hex_id(seen->application_id) + ", " +
                    std::to_string(seen->tables) + " schema entries)"));
  }
  if (!empty && seen->user_version < 0) {
    return std::unexpected(
        c.error(StoreErrorKind::ForeignDatabase,
                "has schema version " + std::to_string(seen->user_version) +
                    ", which no build of this store writes"));
  }
  if (seen->user_version > SCHEMA_VERSION) {
    return std::unexpected(c.error(
        StoreErrorKind::NewerSchema,
        "has schema version " + std::to_string(seen->user_version) +
            ", newer than this build's " + std::to_string(SCHEMA_VERSION)));
  }
  if (!empty && seen->user_version >= 1 &&
      seen->store_tables !=
          STORE_TABLES[static_cast<std::size_t>(seen->user_version)]) {
    return std::unexpected(c.error(StoreErrorKind::ForeignDatabase,
                                   "lacks the tables of a recipients' store"));
  }

  if (options.check_integrity) {
    if (auto whole = integrity_result(c, first_damage(c.db)); !whole) {
      return std::unexpected(std::move(whole.error()));
    }
  }

  if (!options.read_only) {
    // A new store gets small pages: a run writes each page it touches twice
    // (the WAL, then the checkpoint), and its changes are scattered over the
    // records and the versions' index, so what it writes grows with the page
    // (the benchmarks' README weighs that against the calls smaller pages
    // take). An existing store keeps the pages it has (only VACUUM changes
    // them).
    if (empty) {
      if (auto done = c.db.execute("PRAGMA page_size = 2048"); !done) {
        return std::unexpected(c.error(done.error(), "set the page size"));
      }
    }
    auto wal = c.db.use_durable_wal();
    if (!wal) return std::unexpected(c.error(wal.error(), "set WAL mode"));
    if (!*wal) {
      return std::unexpected(
          c.error(StoreErrorKind::Io, "cannot use WAL mode here"));
    }
    // Checkpoints at the WAL's size that SQLite's default gives with its
    // default pages, whatever the store's page size.
    auto page_size = c.db.single_integer("PRAGMA page_size");
    if (!page_size) {
      return std::unexpected(c.error(page_size.error(), "read the page size"));
    }
    const std::string checkpoint =
        "PRAGMA wal_autocheckpoint = " +
        std::to_string(std::max<std::int64_t>(1, (4 << 20) / *page_size));
    if (auto done = c.db.execute(checkpoint.c_str()); !done) {
      return std::unexpected(c.error(done.error(), "set the checkpoint"));
    }
  }
  if (seen->user_version < SCHEMA_VERSION) {
    if (options.read_only) {
      return std::unexpected(c.error(
          StoreErrorKind::ReadOnly,
          "has an older schema; open it for writing once to migrate it"));
    }
    if (auto done = migrate(c); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return connection;
}

// Makes a new store at `path` whole, beside it first; done too when another
// process made one there meanwhile. Its messages name `path`: the temporary
// name means nothing to whoever asked for the store.
std::expected<void, StoreError> make_store_beside(
    const std::string& path, std::chrono::milliseconds wait) {
  const auto failed = [&](int error) {
    return StoreError{
        .kind = error == EACCES || error == EROFS || error == EPERM
                    ? StoreErrorKind::ReadOnly
                : error == ENOSPC || error == EDQUOT ? StoreErrorKind::Full
                                                     : StoreErrorKind::Io,
        .message = path + ": cannot make the store: " + std::strerror(error)};
  };
  auto made = make_file_beside(path);
  if (!made) return std::unexpected(failed(made.error()));
  {
    // Opening the empty file makes it a store: schema, pages, WAL mode.
    auto store = open_connection(*made, path, {.create = true, .wait = wait});
    if (!store) {
      remove_made(*made);
      return std::unexpected(std::move(store.error()));
    }
    // Only the file is linked into place, not its WAL: every frame goes into
    // it first. Closing would try too, but a failure there goes unreported.
    StoreConnection& c = **store;
    if (const int code = sqlite3_wal_checkpoint_v2(
            c.db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        code != SQLITE_OK) {
      StoreError error = c.error(c.db.failure(code), "write the new store");
      store->reset();
      remove_made(*made);
      return std::unexpected(std::move(error));
    }
  }
  // Closed, its WAL empty: nothing of the store is left beside the file.
  ::unlink((*made + "-wal").c_str());
  ::unlink((*made + "-shm").c_str());
  if (auto placed = place_file(*made, path);
      !placed && placed.error() != EEXIST) {
    return std::unexpected(failed(placed.error()));
  }
  return {};
}

}  // namespace

}  // namespace detail

std::expected<std::unique_ptr<detail::Engine>, StoreError>
detail::SqliteEngine::open(const std::string& path,
                           const OpenOptions& options) {
  if (!detail::file_exists(path)) {
    if (!options.create || options.read_only) {
      return std::unexpected(StoreError{
          .kind = StoreErrorKind::NotFound,
          .message = path +
                     ": no such store; create it first (a new store knows no "
                     "recipients)"});
    }
    // Made whole beside it first, so that no one ever opens a store half
    // made; another process that made it meanwhile wins.
    auto made = detail::make_store_beside(path, options.wait);
    if (!made) return std::unexpected(std::move(made.error()));
  }
  auto connection = detail::open_connection(path, path, options);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_unique<SqliteEngine>(std::move(*connection));
}

}  // namespace service::sync::recipient_store
