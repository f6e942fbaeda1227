// The store's schema, one step per version: MIGRATIONS[n] takes a store from
// version n to n + 1, inside the one transaction that opens the store.
// Private to the store.
#pragma once

#include <array>
#include <cstdint>

#include "sync/recipient_store/store.hpp"

namespace service::sync::recipient_store::detail {

// Version 1. Times are UTC text (see codec.hpp); lists of products are JSON
// arrays of strings; absent optional fields are NULL.
inline constexpr const char* SCHEMA_1 = R"sql(
CREATE TABLE runs (
  run_id          INTEGER PRIMARY KEY,
  base_run        INTEGER NOT NULL,
  started_at      TEXT NOT NULL,
  ended_at        TEXT NOT NULL,
  source          TEXT NOT NULL,
  scope           TEXT NOT NULL CHECK (scope IN ('whole', 'partial')),
  recipients      INTEGER NOT NULL,
  items_read      INTEGER NOT NULL,
  warnings        INTEGER NOT NULL,
  new_count       INTEGER NOT NULL,
  changed_count   INTEGER NOT NULL,
  removed_count   INTEGER NOT NULL,
  restored_count  INTEGER NOT NULL,
  github_requests INTEGER,
  github_points   INTEGER
);
-- The current records. AUTOINCREMENT: an id is never given twice, since the
-- order record may still name one that was removed.
CREATE TABLE recipients (
  record_id            INTEGER PRIMARY KEY AUTOINCREMENT,
  source_row_id        TEXT NOT NULL,
  recipient_key        TEXT NOT NULL,
  discord_username     TEXT,
  discord_user_id      TEXT,
  avatar_hash          TEXT,
  avatar_gh_sha        TEXT,
  shopify_profile_url  TEXT,
  purpose              TEXT,
  purpose_color        TEXT,
  vision_rx_od         TEXT,
  vision_rx_os         TEXT,
  product_names        TEXT NOT NULL,
  product_shopify_urls TEXT NOT NULL
);
-- The order of the current records: the ids it names that are still held,
-- in its order, then every other held id in ascending order.
CREATE TABLE recipient_order (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  record_ids BLOB NOT NULL
);
-- Written once and never updated, so that a run writes its new versions
-- only: a version ends where the key's next one begins (the view below).
CREATE TABLE versions (
  version_id           INTEGER PRIMARY KEY,
  recipient_key        TEXT NOT NULL,
  state                TEXT NOT NULL CHECK (state IN ('present', 'removed')),
  began_run            INTEGER NOT NULL,
  source_row_id        TEXT,
  discord_username     TEXT,
  discord_user_id      TEXT,
  avatar_hash          TEXT,
  avatar_gh_sha        TEXT,
  shopify_profile_url  TEXT,
  purpose              TEXT,
  purpose_color        TEXT,
  vision_rx_od         TEXT,
  vision_rx_os         TEXT,
  product_names        TEXT,
  product_shopify_urls TEXT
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
  change_id     INTEGER PRIMARY KEY,
  run_id        INTEGER NOT NULL,
  recipient_key TEXT NOT NULL,
  kind          TEXT NOT NULL
                CHECK (kind IN ('new', 'changed', 'removed', 'restored')),
  field         TEXT,
  old_value     TEXT,
  new_value     TEXT
);
CREATE INDEX changes_by_run ON changes (run_id);
)sql";

// Version 2: when GitHub last updated each item the store has read, so that
// a record read earlier never replaces one read later.
inline constexpr const char* SCHEMA_2 = R"sql(
CREATE TABLE item_times (
  item_id    TEXT PRIMARY KEY,
  updated_at TEXT NOT NULL
) WITHOUT ROWID;
)sql";

// Version 3: a current record's fields other than its item and key in one
// blob (codec.hpp's pack_fields), so that reading the recipients reads three
// columns a record instead of thirteen; and a cheaper check of a change's
// kind. The fields stay readable in SQL in
// `versions`, where each key's current record is its open version.
// recipient_store_pack is the store's own SQL function, there for this step.
inline constexpr const char* SCHEMA_3 = R"sql(
CREATE TABLE packed_recipients (
  record_id     INTEGER PRIMARY KEY AUTOINCREMENT,
  source_row_id TEXT NOT NULL,
  recipient_key TEXT NOT NULL,
  fields        BLOB NOT NULL
);
INSERT INTO packed_recipients (record_id, source_row_id, recipient_key, fields)
  SELECT record_id, source_row_id, recipient_key,
         recipient_store_pack(discord_username, discord_user_id, avatar_hash,
                              avatar_gh_sha, shopify_profile_url, purpose,
                              purpose_color, vision_rx_od, vision_rx_os,
                              product_names, product_shopify_urls)
  FROM recipients;
-- The ids go on from the old table's, so that none is given twice.
DELETE FROM sqlite_sequence WHERE name = 'packed_recipients';
UPDATE sqlite_sequence SET name = 'packed_recipients' WHERE name = 'recipients';
DROP TABLE recipients;
ALTER TABLE packed_recipients RENAME TO recipients;
-- The kinds as comparisons: SQLite checks an IN list of four through a
-- temporary table built for each row a run writes.
CREATE TABLE checked_changes (
  change_id     INTEGER PRIMARY KEY,
  run_id        INTEGER NOT NULL,
  recipient_key TEXT NOT NULL,
  kind          TEXT NOT NULL
                CHECK (kind = 'new' OR kind = 'changed' OR kind = 'removed'
                       OR kind = 'restored'),
  field         TEXT,
  old_value     TEXT,
  new_value     TEXT
);
INSERT INTO checked_changes SELECT change_id, run_id, recipient_key, kind,
  field, old_value, new_value FROM changes;
DROP TABLE changes;
ALTER TABLE checked_changes RENAME TO changes;
CREATE INDEX changes_by_run ON changes (run_id);
)sql";

// Version 4: every field of a key's record that differs between runs,
// watched or not, as the run's document lists it in "field_changes"; lists
// as JSON arrays of strings, as in `versions`. `changes` keeps the keys that
// change detection reports. The past runs' edits come from the versions
// already kept: a key's version against its previous one, both present.
inline constexpr const char* SCHEMA_4 = R"sql(
CREATE TABLE edits (
  edit_id       INTEGER PRIMARY KEY,
  run_id        INTEGER NOT NULL,
  recipient_key TEXT NOT NULL,
  field         TEXT NOT NULL,
  watched       INTEGER NOT NULL CHECK (watched = 0 OR watched = 1),
  old_value     TEXT,
  new_value     TEXT
);
-- By key only: a run's edits are one range of edit_id, and each index is
-- a page more that a run writes.
CREATE INDEX edits_by_key ON edits (recipient_key, edit_id);
CREATE VIEW edit_history AS
  SELECT e.edit_id, e.run_id, r.ended_at, e.recipient_key, e.field,
         e.watched, e.old_value, e.new_value
  FROM edits AS e JOIN runs AS r ON r.run_id = e.run_id;
-- The watched fields first, then the others in the record's order, as a
-- run writes them.
WITH fields (rank, name, watched) AS (VALUES
  (0, 'source_row_id', 1), (1, 'discord_username', 1),
  (2, 'discord_user_id', 1), (3, 'avatar_hash', 0), (4, 'avatar_gh_sha', 0),
  (5, 'shopify_profile_url', 0), (6, 'purpose', 0), (7, 'purpose_color', 0),
  (8, 'vision_rx_od', 0), (9, 'vision_rx_os', 0), (10, 'product_names', 0),
  (11, 'product_shopify_urls', 0)),
paired AS (
  SELECT version_id, began_run, recipient_key, state, source_row_id,
         discord_username, discord_user_id, avatar_hash, avatar_gh_sha,
         shopify_profile_url, purpose, purpose_color, vision_rx_od,
         vision_rx_os, product_names, product_shopify_urls,
         lag(version_id) OVER (PARTITION BY recipient_key
                               ORDER BY version_id) AS prior
  FROM versions),
compared AS (
  SELECT v.version_id, v.began_run, v.recipient_key, f.rank, f.name,
         f.watched,
         CASE f.rank WHEN 0 THEN p.source_row_id WHEN 1 THEN p.discord_username
           WHEN 2 THEN p.discord_user_id WHEN 3 THEN p.avatar_hash
           WHEN 4 THEN p.avatar_gh_sha WHEN 5 THEN p.shopify_profile_url
           WHEN 6 THEN p.purpose WHEN 7 THEN p.purpose_color
           WHEN 8 THEN p.vision_rx_od WHEN 9 THEN p.vision_rx_os
           WHEN 10 THEN p.product_names ELSE p.product_shopify_urls END AS was,
         CASE f.rank WHEN 0 THEN v.source_row_id WHEN 1 THEN v.discord_username
           WHEN 2 THEN v.discord_user_id WHEN 3 THEN v.avatar_hash
           WHEN 4 THEN v.avatar_gh_sha WHEN 5 THEN v.shopify_profile_url
           WHEN 6 THEN v.purpose WHEN 7 THEN v.purpose_color
           WHEN 8 THEN v.vision_rx_od WHEN 9 THEN v.vision_rx_os
           WHEN 10 THEN v.product_names ELSE v.product_shopify_urls END AS now
  FROM paired AS v JOIN versions AS p ON p.version_id = v.prior
  CROSS JOIN fields AS f
  WHERE v.state = 'present' AND p.state = 'present')
INSERT INTO edits (run_id, recipient_key, field, watched, old_value, new_value)
  SELECT began_run, recipient_key, name, watched, was, now FROM compared
  WHERE was IS NOT now ORDER BY version_id, rank;
)sql";

// Version 5: small named facts a server keeps across restarts (the
// project's node id, the last run handed to a consumer), one row each.
inline constexpr const char* SCHEMA_5 = R"sql(
CREATE TABLE meta (
  name  TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
)sql";

inline constexpr std::array<const char*, SCHEMA_VERSION> MIGRATIONS{
    SCHEMA_1, SCHEMA_2, SCHEMA_3, SCHEMA_4, SCHEMA_5};

// How many of the store's tables the file has, and how many a store of each
// version has (index: the version).
inline constexpr const char* COUNT_STORE_TABLES =
    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
    "('runs', 'recipients', 'recipient_order', 'versions', 'changes', "
    "'item_times', 'edits', 'meta')";
inline constexpr std::array<std::int64_t, SCHEMA_VERSION + 1> STORE_TABLES{
    0, 5, 6, 6, 7, 8};

// The SQL function SCHEMA_3 packs a record's fields with, made known to each
// connection.
inline constexpr const char* PACK_FUNCTION = "recipient_store_pack";

}  // namespace service::sync::recipient_store::detail
