// The SQLite engine's write session (BEGIN IMMEDIATE under the wait given,
// SQLite's writer, its commit) and a copy's reads and writes.
#include "sync/recipient_store/sqlite_engine.hpp"

#include <utility>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/record_binding.hpp"
#include "sync/recipient_store/writer.hpp"

namespace service::sync::recipient_store::detail {

// SQLite answers 1 for read-only, 0 for writable and -1 for a database name it does not know, so
// only an exact 1 counts as read-only.
bool SqliteEngine::read_only() const {
  return sqlite3_db_readonly(connection_->db.get(), "main") == 1;
}

// On success the write transaction stays open, and the caller must end it with `commit` or
// `roll_back`. On a failure after the begin it is rolled back here, so an error leaves nothing to
// end.
std::expected<std::int64_t, StoreError> SqliteEngine::begin_write(
    std::chrono::milliseconds wait) {
  StoreConnection& c = *connection_;
  // The caller's wait covers only BEGIN IMMEDIATE, the step that takes the write lock. The read
  // wait is put back before the result is looked at, so a failed begin does not leave the wrong
  // wait behind.
  c.set_wait(wait);
  auto begun = c.run(Sql::BeginImmediate);
  c.set_wait(c.read_wait);
  if (!begun) return std::unexpected(std::move(begun.error()));
  auto max_run = c.statement(Sql::MaxRun);
  if (!max_run) {
    c.roll_back();
    return std::unexpected(std::move(max_run.error()));
  }
  auto row = (*max_run)->step();
  if (!row) {
    StoreError failed = c.error(row.error(), "read the runs");
    c.roll_back();
    return std::unexpected(std::move(failed));
  }
  // Read before the reset, which ends the row and its columns.
  const std::int64_t last_run = (*max_run)->integer(0);
  (*max_run)->reset();
  return last_run;
}

// The writer works on this engine's own connection, so its rows land in the transaction that
// `begin_write` opened. It must not outlive the engine.
std::unique_ptr<RunWriter> SqliteEngine::writer(std::int64_t run) {
  return std::make_unique<Writer>(*connection_, run);
}

// A COMMIT that fails, as when the database is busy, can leave the transaction open. The rollback
// ends it, and the caller still gets the commit's own error.
std::expected<void, StoreError> SqliteEngine::commit() {
  auto done = connection_->run(Sql::Commit);
  if (!done) connection_->roll_back();
  return done;
}

}  // namespace service::sync::recipient_store::detail

// --- a copy's reads and writes ---------------------------------------------

namespace service::sync::recipient_store::detail {
namespace {

// `dump_rest` reads these columns by position: 0 is the state, 1 the run, and the record starts at
// 2, with the key at 3. A change to the order here must be made there too.
constexpr const char* ALL_VERSIONS =
    "SELECT state, began_run, source_row_id, recipient_key, discord_username, "
    "discord_user_id, avatar_hash, avatar_gh_sha, shopify_profile_url, "
    "purpose, purpose_color, vision_rx_od, vision_rx_os, product_names, "
    "product_shopify_urls FROM versions ORDER BY version_id";

}  // namespace

// One transaction around `read` lets all its queries see the same data, even if another connection
// commits between them. SQLite does not nest BEGIN, so neither the caller nor `read` may have one
// of their own.
std::expected<void, StoreError> SqliteEngine::in_one_read(
    const std::function<std::expected<void, StoreError>()>& read) {
  StoreConnection& c = *connection_;
  if (auto begun = c.run(Sql::Begin); !begun) return begun;
  auto done = read();
  // Nothing was written, so a rollback is enough to end the transaction, whether `read` succeeded
  // or failed.
  c.roll_back();
  return done;
}

// Appends to `dump`, so a failure part way leaves it partly filled. The queries are separate and
// agree with each other only if the caller holds a transaction open around them.
std::expected<void, StoreError> SqliteEngine::dump_rest(StoreDump& dump) {
  StoreConnection& c = *connection_;
  auto versions = c.db.prepare(ALL_VERSIONS);
  if (!versions) return std::unexpected(c.error(versions.error(), "copy"));
  for (;;) {
    auto row = versions->step();
    if (!row) return std::unexpected(c.error(row.error(), "read the versions"));
    if (!*row) break;
    // The key is copied because a column's view ends at the next step. Any state text other than
    // "removed" is taken as present.
    StoreDump::VersionRow version{.key = std::string(versions->text(3)),
                                  .state = versions->text(0) == "removed"
                                               ? VersionState::Removed
                                               : VersionState::Present,
                                  .began_run = versions->integer(1)};
    // A removed version carries only its key and run, so its record columns are not read.
    if (version.state == VersionState::Present) {
      version.record = read_record(*versions, 2);
      if (!version.record) {
        return std::unexpected(
            c.error(StoreErrorKind::Corrupt, "a version is damaged"));
      }
    }
    dump.versions.push_back(std::move(version));
  }
  // This statement is kept by the connection and has to be reset after the loop; the ones prepared
  // locally here are finalized on return.
  auto times = c.statement(Sql::SelectItemTimes);
  if (!times) return std::unexpected(std::move(times.error()));
  for (;;) {
    auto row = (*times)->step();
    if (!row) return std::unexpected(c.error(row.error(), "read item times"));
    if (!*row) break;
    dump.item_times.push_back({.item_id = std::string((*times)->text(0)),
                               .updated_at = std::string((*times)->text(1))});
  }
  (*times)->reset();
  auto meta = c.db.prepare("SELECT name, value FROM meta ORDER BY name");
  if (!meta) return std::unexpected(c.error(meta.error(), "copy"));
  for (;;) {
    auto row = meta->step();
    if (!row) return std::unexpected(c.error(row.error(), "read the meta"));
    if (!*row) break;
    dump.meta.emplace_back(meta->text(0), meta->text(1));
  }
  // The sequence can be ahead of the highest record left, since deleted ids are not given out
  // again: a sequence of 12 with a highest id of 9 gives 13. With no sequence row and no records
  // it gives 1.
  auto next = c.db.single_integer(
      "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
      "'recipients'), 0), coalesce((SELECT max(record_id) FROM recipients), "
      "0)) + 1");
  if (!next) return std::unexpected(c.error(next.error(), "copy"));
  dump.next_record_id = *next;
  return {};
}

// Begins and commits nothing itself, and returns at the first failure with the earlier rows
// already written, so the caller needs a transaction it can roll back.
std::expected<void, StoreError> SqliteEngine::load(const StoreDump& dump) {
  StoreConnection& c = *connection_;
  Writer writer(c, 0);
  for (const RunRecord& run : dump.runs) {
    if (auto done = writer.insert_run(run); !done) return done;
  }
  auto record = c.db.prepare(
      "INSERT INTO recipients (record_id, source_row_id, recipient_key, "
      "fields) VALUES (?1, ?2, ?3, ?4)");
  if (!record) return std::unexpected(c.error(record.error(), "copy"));
  // `record_ids` runs parallel to `recipients` and must be at least as long.
  for (std::size_t i = 0; i < dump.state.recipients.size(); ++i) {
    const Recipient& r = dump.state.recipients[i];
    record->bind(1, dump.state.record_ids[i]);
    // A plain std::string would convert equally well to the view and the optional overload of
    // `bind`, so the view is spelled out.
    record->bind(2, std::string_view(r.source_row_id));
    record->bind(3, std::string_view(r.recipient_key));
    // The packed bytes are a temporary; `bind_blob` has SQLite copy them, so they may end with
    // this line.
    record->bind_blob(4, pack_fields(r));
    if (auto done = record->run(); !done) {
      return std::unexpected(c.error(done.error(), "add a recipient"));
    }
  }
  if (!dump.state.record_ids.empty()) {
    if (auto done = writer.write_order(dump.state.record_ids); !done) {
      return done;
    }
  }
  // SQLite's sequence table has no unique name, so the old row is deleted first. A next id of 13
  // is stored as 12, and the next insert gets 13.
  const std::string sequence =
      "DELETE FROM sqlite_sequence WHERE name = 'recipients'; "
      "INSERT INTO sqlite_sequence (name, seq) VALUES ('recipients', " +
      std::to_string(dump.next_record_id - 1) + ")";
  if (auto done = c.db.execute(sequence.c_str()); !done) {
    return std::unexpected(c.error(done.error(), "copy"));
  }
  for (const StoreDump::VersionRow& version : dump.versions) {
    auto done = writer.step(
        Sql::InsertVersion,
        [&](Statement& s) {
          // The state follows from whether there is a record, not from `version.state`;
          // `dump_rest` sets the two together.
          s.bind(1, std::string_view(version.record ? "present" : "removed"));
          s.bind(2, version.began_run);
          if (version.record) {
            bind_record(s, 3, *version.record);
          } else {
            // Parameters left unbound are NULL, so a removed version stores just its key. The key
            // may be borrowed, as `dump` outlives the step.
            s.bind_borrowed(4, std::string_view(version.key));
          }
        },
        "add a version");
    if (!done) return done;
  }
  // Changes and edits keep the run numbers they were recorded under, matching the runs inserted
  // first.
  for (const Change& change : dump.changes) {
    auto done = writer.step(
        Sql::InsertChange,
        [&](Statement& s) {
          s.bind(1, change.run);
          s.bind(2, std::string_view(change.key));
          s.bind(3, change_kind_name(change.kind));
          s.bind(4, change.field);
          s.bind(5, change.old_value);
          s.bind(6, change.new_value);
        },
        "write a change");
    if (!done) return done;
  }
  for (const Edit& edit : dump.edits) {
    auto done = writer.step(
        Sql::InsertEdit,
        [&](Statement& s) {
          s.bind(1, edit.run);
          s.bind(2, std::string_view(edit.key));
          s.bind(3, std::string_view(edit.field));
          s.bind(4, std::int64_t{edit.watched ? 1 : 0});
          s.bind(5, edit.old_value);
          s.bind(6, edit.new_value);
        },
        "write an edit");
    if (!done) return done;
  }
  if (auto done = writer.update_item_times(dump.item_times); !done) {
    return done;
  }
  for (const auto& [name, value] : dump.meta) {
    auto done = writer.step(
        Sql::UpsertMeta,
        [&](Statement& s) {
          s.bind(1, std::string_view(name));
          s.bind(2, std::string_view(value));
        },
        "write the store's meta");
    if (!done) return done;
  }
  return {};
}

}  // namespace service::sync::recipient_store::detail
