/*
 * Holds the SQL of the PostgreSQL store: the script that builds its tables and views, and the
 * named statements that read and write them. The script and the statements have to agree on tables
 * and columns, and the select lists also fix the column positions that pg_rows.cpp reads by
 * number. Parameters are positional too, so a caller passes values in the order of $1, $2 and so
 * on. Table names carry no schema, so the connection's search_path decides which store a statement
 * touches. Runs are numbered by the caller through insert_run, while versions, changes and edits
 * get identity ids that later serve as their order.
 */
#include "sync/recipient_store/pg_sql.hpp"

namespace service::sync::recipient_store::detail {
namespace {

// Version 5 whole: the tables of SQLite's store at version 5, with
// PostgreSQL's types. The record ids come from store_info.next_record_id,
// written under the write lock, so that an id is never given twice (the
// order record may still name a removed one). Lists are JSON arrays of
// strings and the current records' fields packed bytes, as in SQLite.
constexpr const char* PG_SCHEMA_5 = R"sql(
CREATE TABLE store_info (
  id             integer PRIMARY KEY CHECK (id = 1),
  application    text COLLATE "C" NOT NULL,
  schema_version bigint NOT NULL,
  next_record_id bigint NOT NULL
);
INSERT INTO store_info VALUES (1, 'recipient-ingest store', 5, 1);
CREATE TABLE runs (
  run_id          bigint PRIMARY KEY,
  base_run        bigint NOT NULL,
  started_at      text COLLATE "C" NOT NULL,
  ended_at        text COLLATE "C" NOT NULL,
  source          text COLLATE "C" NOT NULL,
  scope           text COLLATE "C" NOT NULL
                  CHECK (scope IN ('whole', 'partial')),
  recipients      bigint NOT NULL,
  items_read      bigint NOT NULL,
  warnings        bigint NOT NULL,
  new_count       bigint NOT NULL,
  changed_count   bigint NOT NULL,
  removed_count   bigint NOT NULL,
  restored_count  bigint NOT NULL,
  github_requests bigint,
  github_points   bigint
);
CREATE INDEX runs_by_end ON runs (ended_at);
CREATE TABLE recipients (
  record_id     bigint PRIMARY KEY,
  source_row_id text COLLATE "C" NOT NULL,
  recipient_key text COLLATE "C" NOT NULL,
  fields        bytea NOT NULL
);
CREATE TABLE recipient_order (
  id         integer PRIMARY KEY CHECK (id = 1),
  record_ids bytea NOT NULL
);
CREATE TABLE versions (
  version_id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  recipient_key        text COLLATE "C" NOT NULL,
  state                text COLLATE "C" NOT NULL
                       CHECK (state IN ('present', 'removed')),
  began_run            bigint NOT NULL,
  source_row_id        text COLLATE "C",
  discord_username     text COLLATE "C",
  discord_user_id      text COLLATE "C",
  avatar_hash          text COLLATE "C",
  avatar_gh_sha        text COLLATE "C",
  shopify_profile_url  text COLLATE "C",
  purpose              text COLLATE "C",
  purpose_color        text COLLATE "C",
  vision_rx_od         text COLLATE "C",
  vision_rx_os         text COLLATE "C",
  product_names        text COLLATE "C",
  product_shopify_urls text COLLATE "C"
);
CREATE INDEX versions_by_key ON versions (recipient_key, version_id);
CREATE VIEW version_history AS
  SELECT version_id, recipient_key, state, began_run,
         lead(began_run) OVER (PARTITION BY recipient_key
                               ORDER BY version_id) AS ended_run,
         source_row_id, discord_username, discord_user_id, avatar_hash,
         avatar_gh_sha, shopify_profile_url, purpose, purpose_color,
         vision_rx_od, vision_rx_os, product_names, product_shopify_urls
  FROM versions;
CREATE TABLE changes (
  change_id     bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  run_id        bigint NOT NULL,
  recipient_key text COLLATE "C" NOT NULL,
  kind          text COLLATE "C" NOT NULL
                CHECK (kind IN ('new', 'changed', 'removed', 'restored')),
  field         text COLLATE "C",
  old_value     text COLLATE "C",
  new_value     text COLLATE "C"
);
CREATE INDEX changes_by_run ON changes (run_id);
CREATE INDEX changes_by_key ON changes (recipient_key);
CREATE TABLE edits (
  edit_id       bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  run_id        bigint NOT NULL,
  recipient_key text COLLATE "C" NOT NULL,
  field         text COLLATE "C" NOT NULL,
  watched       integer NOT NULL CHECK (watched = 0 OR watched = 1),
  old_value     text COLLATE "C",
  new_value     text COLLATE "C"
);
CREATE INDEX edits_by_key ON edits (recipient_key, edit_id);
CREATE VIEW edit_history AS
  SELECT e.edit_id, e.run_id, r.ended_at, e.recipient_key, e.field,
         e.watched, e.old_value, e.new_value
  FROM edits AS e JOIN runs AS r ON r.run_id = e.run_id;
CREATE TABLE item_times (
  item_id    text COLLATE "C" PRIMARY KEY,
  updated_at text COLLATE "C" NOT NULL
);
CREATE TABLE meta (
  name  text COLLATE "C" PRIMARY KEY,
  value text COLLATE "C" NOT NULL
);
)sql";

// The sole script builds version 5 directly and records that number in store_info, so a script's
// index here is not its schema version. A version's end is not stored: lead() takes it from the
// same key's next row, so versions begun in runs 3 and 7 read as 3 to 7 and 7 to NULL, the NULL
// marking the latest. COLLATE "C" makes text compare by bytes whatever the database's locale; the
// time filter on runs.ended_at relies on this, and on times being stored in a form whose byte
// order is time order. The CHECK (id = 1) keeps store_info and recipient_order to one row.
constexpr std::array<const char*, 1> MIGRATIONS{PG_SCHEMA_5};

// Texts and bytes go as binary parameters with their lengths; the types
// are named so that the server need not guess them.
const PgStatement STATEMENTS[] = {
    {"max_run", "SELECT COALESCE(MAX(run_id), 0) FROM runs"},
    {"select_order", "SELECT record_ids FROM recipient_order WHERE id = 1"},
    {"count_recipients", "SELECT count(*) FROM recipients"},
    {"select_recipients",
     "SELECT record_id, source_row_id, recipient_key, fields "
     "FROM recipients ORDER BY record_id"},
    {"next_record_id", "SELECT next_record_id FROM store_info WHERE id = 1"},
    {"set_next_record_id",
     "UPDATE store_info SET next_record_id = $1::bigint WHERE id = 1"},
    {"delete_recipients",
     "DELETE FROM recipients WHERE record_id = ANY ($1::bigint[])"},
    {"upsert_order",
     "INSERT INTO recipient_order (id, record_ids) VALUES (1, $1::bytea) "
     "ON CONFLICT (id) DO UPDATE SET record_ids = excluded.record_ids"},
    {"has_version_before",
     "SELECT EXISTS (SELECT 1 FROM versions "
     "WHERE recipient_key = $1::text AND began_run < $2::bigint)"},
    {"insert_run",
     "INSERT INTO runs (run_id, base_run, started_at, ended_at, source, "
     "scope, recipients, items_read, warnings, new_count, changed_count, "
     "removed_count, restored_count, github_requests, github_points) VALUES "
     "($1::bigint, $2::bigint, $3::text, $4::text, $5::text, $6::text, "
     "$7::bigint, $8::bigint, $9::bigint, $10::bigint, $11::bigint, "
     "$12::bigint, $13::bigint, $14::bigint, $15::bigint)"},
    {"select_runs",
     "SELECT * FROM (SELECT run_id, base_run, started_at, "
     "ended_at, source, scope, recipients, items_read, "
     "warnings, new_count, changed_count, removed_count, "
     "restored_count, github_requests, github_points FROM runs "
     "WHERE run_id > $1::bigint) AS r ORDER BY run_id"},
    {"select_last_whole_run",
     "SELECT run_id, base_run, started_at, ended_at, source, scope, "
     "recipients, items_read, warnings, new_count, changed_count, "
     "removed_count, restored_count, github_requests, github_points FROM runs "
     "WHERE scope = 'whole' ORDER BY run_id DESC LIMIT 1"},
    {"select_changes_after_run",
     "SELECT c.run_id, r.ended_at, c.recipient_key, c.kind, c.field, "
     "c.old_value, c.new_value FROM changes AS c "
     "JOIN runs AS r ON r.run_id = c.run_id "
     "WHERE c.run_id > $1::bigint ORDER BY c.change_id"},
    {"select_changes_since",
     "SELECT c.run_id, r.ended_at, c.recipient_key, c.kind, c.field, "
     "c.old_value, c.new_value FROM changes AS c "
     "JOIN runs AS r ON r.run_id = c.run_id "
     "WHERE r.ended_at >= $1::text ORDER BY c.change_id"},
    {"select_versions",
     "SELECT began_run, lead(began_run) OVER (ORDER BY version_id), state, "
     "source_row_id, recipient_key, discord_username, discord_user_id, "
     "avatar_hash, avatar_gh_sha, shopify_profile_url, purpose, "
     "purpose_color, vision_rx_od, vision_rx_os, product_names, "
     "product_shopify_urls FROM versions WHERE recipient_key = $1::text "
     "ORDER BY version_id"},
    {"select_dated_versions",
     "SELECT v.began_run, v.ended_run, b.ended_at, e.ended_at, v.state, "
     "v.source_row_id, v.recipient_key, v.discord_username, "
     "v.discord_user_id, v.avatar_hash, v.avatar_gh_sha, "
     "v.shopify_profile_url, v.purpose, v.purpose_color, v.vision_rx_od, "
     "v.vision_rx_os, v.product_names, v.product_shopify_urls FROM "
     "(SELECT *, lead(began_run) OVER (ORDER BY version_id) AS ended_run "
     "FROM versions WHERE recipient_key = $1::text) AS v "
     "LEFT JOIN runs AS b ON b.run_id = v.began_run "
     "LEFT JOIN runs AS e ON e.run_id = v.ended_run ORDER BY v.version_id"},
    {"match_keys",
     "SELECT DISTINCT recipient_key FROM versions "
     "WHERE lower(recipient_key) = lower($1::text COLLATE \"C\") "
     "ORDER BY recipient_key"},
    {"select_item_times",
     "SELECT t.updated_at FROM unnest($1::text[]) WITH ORDINALITY AS i (id, n) "
     "LEFT JOIN item_times AS t ON t.item_id = i.id ORDER BY i.n"},
    {"select_all_item_times",
     "SELECT item_id, updated_at FROM item_times ORDER BY item_id"},
    {"upsert_item_times",
     "INSERT INTO item_times (item_id, updated_at) "
     "SELECT * FROM unnest($1::text[], $2::text[]) "
     "ON CONFLICT (item_id) DO UPDATE SET updated_at = excluded.updated_at "
     "WHERE item_times.updated_at IS DISTINCT FROM excluded.updated_at"},
    {"delete_item_times",
     "DELETE FROM item_times WHERE item_id = ANY ($1::text[])"},
    {"select_meta", "SELECT value FROM meta WHERE name = $1::text"},
    {"upsert_meta",
     "INSERT INTO meta (name, value) VALUES ($1::text, $2::text) "
     "ON CONFLICT (name) DO UPDATE SET value = excluded.value"},
    {"last_state",
     "SELECT state FROM versions WHERE recipient_key = $1::text "
     "ORDER BY version_id DESC LIMIT 1"},
    {"forget_versions", "DELETE FROM versions WHERE recipient_key = $1::text"},
    {"forget_changes", "DELETE FROM changes WHERE recipient_key = $1::text"},
    {"forget_edits", "DELETE FROM edits WHERE recipient_key = $1::text"},
};

}  // namespace

// The span views a static array, so it stays valid for the life of the program. A script holds
// many commands in one string, which libpq accepts through PQexec but not as a prepared or
// parameterised statement. Its CREATE commands have no IF NOT EXISTS, so running it again over an
// existing store fails at the first table instead of passing silently. The edit_history view uses
// an inner join, so an edit shows there only while its run's row exists; deleting runs would hide
// edits, and likewise the rows of both change queries, whereas select_dated_versions keeps such
// versions with NULL dates.
std::span<const char* const> pg_migrations() { return MIGRATIONS; }

// Bounds differ between statements: select_changes_after_run with 7 starts at run 8, while
// select_changes_since includes a run that ended exactly at $1. On an empty runs table max_run
// gives 0, not NULL. select_item_times returns one row per id asked, in the order asked, so ids a,
// x, a with x unknown give a's time, NULL and a's time again. upsert_item_times leaves rows with
// an unchanged time unwritten, but an id given twice in one call makes PostgreSQL reject the
// statement, so ids must be distinct. match_keys lowercases under "C", which folds ASCII letters
// only, and can return several keys differing in case.
std::span<const PgStatement> pg_statements() { return STATEMENTS; }

}  // namespace service::sync::recipient_store::detail
