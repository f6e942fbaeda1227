// What a store's header and schema say, and the steps that take it to this
// build's schema.
#include "sync/recipient_store/schema_migration.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "sync/recipient_store/schema.hpp"

namespace service::sync::recipient_store::detail {

// Reads a store's header values and table counts, and brings its schema up to SCHEMA_VERSION. The
// reads stop at the first failure, so a caller gets a complete Inspection or an error. migrate
// runs the same inspection inside its own write transaction, refuses files it must not touch, then
// applies the missing steps and stamps the header before it commits.
std::expected<Inspection, StoreError> inspect(StoreConnection& c) {
  Inspection seen;
  const std::pair<const char*, std::int64_t*> reads[] = {
      {"PRAGMA application_id", &seen.application_id},
      {"PRAGMA user_version", &seen.user_version},
      {"SELECT count(*) FROM sqlite_schema", &seen.tables},
      {COUNT_STORE_TABLES, &seen.store_tables},
  };
  for (const auto& [sql, into] : reads) {
    auto value = c.db.single_integer(sql);
    if (!value) return std::unexpected(c.error(value.error(), "inspect"));
    *into = *value;
  }
  return seen;
}

std::expected<void, StoreError> migrate(StoreConnection& c) {
  // The write lock comes before the inspection, so the version read here cannot change before the
  // steps run.
  if (auto begun = c.run(Sql::BeginImmediate); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  const auto fail = [&](StoreError failed) {
    c.roll_back();
    return std::unexpected(std::move(failed));
  };
  auto seen = inspect(c);
  if (!seen) return fail(std::move(seen.error()));
  // Zero is SQLite's default for a file that never set an id, so it passes here.
  if (seen->application_id != 0 && seen->application_id != APPLICATION_ID) {
    return fail(c.error(StoreErrorKind::ForeignDatabase,
                        "is a database of another program"));
  }
  if (seen->user_version > SCHEMA_VERSION) {
    return fail(c.error(StoreErrorKind::NewerSchema,
                        "has a newer schema than this build knows"));
  }
  // Version 0 is only accepted for an empty file; the first step would otherwise add its tables to
  // someone else's.
  if (seen->user_version == 0 && seen->tables != 0) {
    return fail(c.error(StoreErrorKind::ForeignDatabase,
                        "is a database of another program"));
  }
  // The version is the index of the next step: a store at 3 runs MIGRATIONS[3] and then
  // MIGRATIONS[4], and one already at SCHEMA_VERSION runs none.
  for (std::int64_t step = seen->user_version; step < SCHEMA_VERSION; ++step) {
    if (auto done = c.db.execute(MIGRATIONS[static_cast<std::size_t>(step)]);
        !done) {
      return fail(c.error(done.error(), "create the schema"));
    }
  }
  // The pragmas take no parameters; both values are constants of this file.
  const std::string pragmas =
      "PRAGMA application_id = " + std::to_string(APPLICATION_ID) +
      "; PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
  // Both header values are part of the transaction, so a rollback takes them back together with
  // the tables.
  if (auto done = c.db.execute(pragmas.c_str()); !done) {
    return fail(c.error(done.error(), "create the schema"));
  }
  if (auto done = c.run(Sql::Commit); !done) {
    return fail(std::move(done.error()));
  }
  return {};
}

}  // namespace service::sync::recipient_store::detail
