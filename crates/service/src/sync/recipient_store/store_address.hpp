// Where a store lives: a file (SQLite, the embedded default) or a
// PostgreSQL database, told apart by the address's text alone.
//
// An address is PostgreSQL's when it is a libpq URI (it starts with
// `postgresql://` or `postgres://`) or libpq's key=value form (it starts,
// after any spaces, with one of libpq's own keywords and `=`: `host=db
// dbname=x`). Anything else names a file: to name a file such as
// `dbname=x`, write `./dbname=x`.
//
// The shown form, for every message and log line, never holds a password:
// it is the address's settings as libpq reads them, in key=value form,
// without those libpq marks secret (the password, the key's passphrase).
// Free functions of plain values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace service::sync::recipient_store {

enum class StoreEngine {
  Sqlite,    // a file
  Postgres,  // a PostgreSQL database
};

struct StoreAddress {
  StoreEngine engine = StoreEngine::Sqlite;
  // The file's path, or libpq's connection string as given.
  std::string target{};
  // The path, or the connection's settings without their secrets.
  std::string shown{};
  // A PostgreSQL address that holds a password itself (rather than leave
  // it to a password file or the environment).
  bool has_password = false;
};

// True when `text` is a PostgreSQL address (see above).
[[nodiscard]] bool is_postgres_address(std::string_view text);

// The address `text` names, with its shown form.
[[nodiscard]] StoreAddress parse_store_address(std::string_view text);

// The shown form of libpq's connection string `conninfo`: its settings
// without secrets; "a PostgreSQL address that libpq cannot read" when
// libpq cannot parse it (nothing of it is shown, as it may hold one).
[[nodiscard]] std::string shown_postgres_address(std::string_view conninfo);

}  // namespace service::sync::recipient_store
