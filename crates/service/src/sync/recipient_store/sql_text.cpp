// The text of every statement the store prepares.
#include <string>

#include "sync/recipient_store/connection.hpp"

namespace service::sync::recipient_store::detail {
namespace {

// Turns a Sql value into the text of its statement. Values are left as parameters, so the text
// depends only on the statement asked for and on the fixed batch sizes. Column lists used by
// several statements are kept once, and multi-row inserts get their placeholders from
// parameter_rows. The order of columns and parameters is a contract with the code that binds and
// reads them, so a change here needs the same change there.
constexpr const char* RECORD_COLUMNS =
    "source_row_id, recipient_key, discord_username, discord_user_id, "
    "avatar_hash, avatar_gh_sha, shopify_profile_url, purpose, purpose_color, "
    "vision_rx_od, vision_rx_os, product_names, product_shopify_urls";

// Holds the SELECT keyword too, so a statement only appends its FROM clause. The columns stand in
// the same order as in InsertRun.
constexpr const char* RUN_COLUMNS =
    "SELECT run_id, base_run, started_at, ended_at, source, scope, "
    "recipients, items_read, warnings, new_count, changed_count, "
    "removed_count, restored_count, github_requests, github_points";

// "(?, ..., ?), ...": `count` rows of `width` parameters each.
std::string parameter_rows(int width, std::size_t count) {
  // Plain question marks are numbered from 1 across all rows: with width 3 and count 2 the second
  // row starts at parameter 4. The first row is written unconditionally, so a count of 0 still
  // gives one row.
  std::string row = "(?";
  for (int i = 1; i < width; ++i) row += ", ?";
  row += ')';
  std::string rows = row;
  for (std::size_t i = 1; i < count; ++i) rows += ", " + row;
  return rows;
}

}  // namespace

// Returns a new string by value, built on each call.
std::string sql_text(Sql which) {
  const std::string columns = RECORD_COLUMNS;
  switch (which) {
    case Sql::Begin:
      return "BEGIN";
    case Sql::BeginImmediate:
      // Takes the write lock at once, where a plain BEGIN waits for the first statement that needs
      // a lock.
      return "BEGIN IMMEDIATE";
    case Sql::Commit:
      return "COMMIT";
    case Sql::Rollback:
      return "ROLLBACK";
    case Sql::MaxRun:
      // MAX over an empty table is NULL, so a store without runs gives 0 and its first run, one
      // past the base, gets id 1.
      return "SELECT COALESCE(MAX(run_id), 0) FROM runs";
    case Sql::SelectOrder:
      return "SELECT record_ids FROM recipient_order WHERE id = 1";
    // The count the last run left, and the file's size that bounds it:
    // count(*) would read every page of the table before the read does.
    case Sql::RecipientsHint:
      // Without a run the inner SELECT has no row and yields NULL, which becomes 0.
      return "SELECT COALESCE((SELECT recipients FROM runs "
             "ORDER BY run_id DESC LIMIT 1), 0), "
             "(SELECT page_count * page_size "
             "FROM pragma_page_count(), pragma_page_size())";
    case Sql::SelectRecipients:
      return "SELECT record_id, source_row_id, recipient_key, fields "
             "FROM recipients ORDER BY record_id";
    case Sql::InsertRecipient:
      // No record_id is given, so SQLite assigns one and AUTOINCREMENT keeps it from reusing a
      // removed record's id.
      return "INSERT INTO recipients (source_row_id, recipient_key, fields) "
             "VALUES (?1, ?2, ?3)";
    case Sql::UpdateRecipient:
      return "UPDATE recipients SET source_row_id = ?1, recipient_key = ?2, "
             "fields = ?3 WHERE record_id = ?4";
    case Sql::DeleteRecipient:
      return "DELETE FROM recipients WHERE record_id = ?1";
    case Sql::UpsertOrder:
      // The table holds a single row with id 1, so the first write inserts it and later ones
      // replace its blob.
      return "INSERT INTO recipient_order (id, record_ids) VALUES (1, ?1) "
             "ON CONFLICT (id) DO UPDATE SET record_ids = excluded.record_ids";
    // OR ROLLBACK on the run's batch inserts: a failed row ends the run's
    // transaction anyway, and then SQLite keeps no statement journal, which
    // copied each page a batch touched to a temporary file.
    case Sql::InsertVersion:
    case Sql::InsertVersions:
      // A row is state, began_run and then the 13 record columns, so VERSION_WIDTH has to be 15;
      // SQLite refuses a row with another number of values.
      return "INSERT OR ROLLBACK INTO versions (state, began_run, " + columns +
             ") VALUES " +
             parameter_rows(VERSION_WIDTH,
                            which == Sql::InsertVersion ? 1 : ROW_BATCH);
    case Sql::HasVersionBefore:
      // The comparison is strict, so versions begun by the run passed as ?2 do not count as
      // earlier ones. Removed versions do count, which is how a key that went away is still known.
      return "SELECT EXISTS (SELECT 1 FROM versions "
             "WHERE recipient_key = ?1 AND began_run < ?2)";
    case Sql::InsertChange:
    case Sql::InsertChanges:
      return "INSERT OR ROLLBACK INTO changes (run_id, recipient_key, kind, "
             "field, old_value, new_value) VALUES " +
             parameter_rows(CHANGE_WIDTH,
                            which == Sql::InsertChange ? 1 : ROW_BATCH);
    case Sql::InsertEdit:
    case Sql::InsertEdits:
      return "INSERT OR ROLLBACK INTO edits (run_id, recipient_key, field, "
             "watched, old_value, new_value) VALUES " +
             parameter_rows(EDIT_WIDTH,
                            which == Sql::InsertEdit ? 1 : ROW_BATCH);

    case Sql::InsertRun:
      return "INSERT INTO runs (run_id, base_run, started_at, ended_at, "
             "source, scope, recipients, items_read, warnings, new_count, "
             "changed_count, removed_count, restored_count, github_requests, "
             "github_points) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
             "?11, ?12, ?13, ?14, ?15)";
    case Sql::SelectRuns:
      // The bound is exclusive: passing the last run already seen gives the ones after it, and 0
      // gives all, since ids start at 1.
      return std::string(RUN_COLUMNS) +
             " FROM runs WHERE run_id > ?1 ORDER BY run_id";
    case Sql::SelectLastWholeRun:
      return std::string(RUN_COLUMNS) +
             " FROM runs WHERE scope = 'whole' ORDER BY run_id DESC LIMIT 1";
    case Sql::SelectItemTime:
      return "SELECT updated_at FROM item_times WHERE item_id = ?1";
    case Sql::SelectItemTimes:
      return "SELECT item_id, updated_at FROM item_times ORDER BY item_id";
    case Sql::UpsertItemTime:
      // The WHERE skips the write when the stored time is already the same, so an unchanged item
      // costs no page write.
      return "INSERT INTO item_times (item_id, updated_at) VALUES (?1, ?2) "
             "ON CONFLICT (item_id) DO UPDATE SET updated_at = "
             "excluded.updated_at WHERE updated_at IS NOT excluded.updated_at";
    case Sql::DeleteItemTime:
      return "DELETE FROM item_times WHERE item_id = ?1";
    case Sql::SelectMeta:
      return "SELECT value FROM meta WHERE name = ?1";
    case Sql::UpsertMeta:
      return "INSERT INTO meta (name, value) VALUES (?1, ?2) "
             "ON CONFLICT (name) DO UPDATE SET value = excluded.value";
    case Sql::SelectChangesAfterRun:
      // Ordered by change_id, which keeps the order in which a run wrote its rows.
      return "SELECT c.run_id, r.ended_at, c.recipient_key, c.kind, c.field, "
             "c.old_value, c.new_value FROM changes AS c "
             "JOIN runs AS r ON r.run_id = c.run_id "
             "WHERE c.run_id > ?1 ORDER BY c.change_id";
    case Sql::SelectChangesSince:
      // Times are compared as text, so ?1 has to be in the same format as the stored ended_at. The
      // bound is inclusive.
      return "SELECT c.run_id, r.ended_at, c.recipient_key, c.kind, c.field, "
             "c.old_value, c.new_value FROM changes AS c "
             "JOIN runs AS r ON r.run_id = c.run_id "
             "WHERE c.run_id IN (SELECT run_id FROM runs WHERE ended_at >= ?1) "
             "ORDER BY c.change_id";
    case Sql::SelectVersions:
      // The WHERE applies before the window, so lead sees this key's versions alone and needs no
      // PARTITION BY. A version's end is the next one's beginning; the latest has NULL there.
      return "SELECT began_run, lead(began_run) OVER (ORDER BY version_id), "
             "state, " +
             columns +
             " FROM versions WHERE recipient_key = ?1 ORDER BY version_id";
    // Count stands for no statement and falls through to the empty text below. With no default
    // label, a compiler can warn about a Sql value that has no case.
    case Sql::Count:
      break;
  }
  return {};
}

}  // namespace service::sync::recipient_store::detail
