// How a call on the recipients' store fails: a kind to act on and a one-line
// message that names the store's file and says what is wrong.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace service::sync::recipient_store {

enum class StoreErrorKind {
  // The file (or PostgreSQL schema or database) does not exist and
  // creating it was not asked for.
  NotFound,
  // The file is not an SQLite database (or is encrypted).
  NotADatabase,
  // An SQLite database, but of another program: its application id or its
  // tables are not a recipients' store's; or a PostgreSQL schema that holds
  // other tables. Nothing was written to it.
  ForeignDatabase,
  // A recipients' store of a newer schema than this build knows.
  NewerSchema,
  // The file or its folder cannot be written (for a call that writes).
  ReadOnly,
  // Another connection holds the write lock longer than the wait allowed.
  Busy,
  // The disk is full or a file-size limit was reached; nothing was applied.
  Full,
  // SQLite found the file damaged (or PostgreSQL its data or index).
  Corrupt,
  // The changes handed in were computed against another state than the one
  // the write session holds (another run committed in between).
  Stale,
  // The write was fenced by the worker lease's generation
  // (Store::fence_writes) and another server took the lease over since:
  // nothing was committed, and this server is no longer the worker.
  Fenced,
  // The call's arguments break its contract (for instance a second apply in
  // one session, or a partial record of an item not named).
  InvalidArgument,
  // Any other failure of SQLite, of PostgreSQL (a lost connection, a
  // statement past its timeout) or of the operating system.
  Io,
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Io;
  std::string message{};  // names the store's file; one line

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// The enumerator's name, for logs and tests ("Busy").
[[nodiscard]] std::string_view kind_name(StoreErrorKind kind);

// "Busy: store.db: ..." (the kind's name, then the message).
std::ostream& operator<<(std::ostream& out, const StoreError& error);

}  // namespace service::sync::recipient_store
