// The PostgreSQL engine's SQL, all of it: the schema, one step per version,
// and every statement it prepares. Tables are named bare: each connection's
// search_path is the store's schema alone. Every text column is COLLATE "C",
// so that every order compares bytes, as SQLite's does; times are text our
// code formats (codec.hpp), never the server's. Private to the store.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "sync/recipient_store/store.hpp"

namespace service::sync::recipient_store::detail {

// What `store_info` says a schema is: the application's name, then the
// schema version in `schema_version`.
inline constexpr const char* PG_APPLICATION = "recipient-ingest store";

// PG_MIGRATIONS[n] takes a schema from version n to the next one listed
// (PG_VERSIONS[n]), inside the one transaction that opens the store. A new
// schema starts at this build's version; later builds add steps.
inline constexpr std::array<std::int64_t, 1> PG_FROM_VERSIONS{0};
inline constexpr std::array<std::int64_t, 1> PG_TO_VERSIONS{SCHEMA_VERSION};
[[nodiscard]] std::span<const char* const> pg_migrations();

// The store's tables in a schema of any version this build knows.
inline constexpr std::array<const char*, 9> PG_TABLES{
    "store_info",      "runs",     "recipients",
    "recipient_order", "versions", "changes",
    "item_times",      "edits",    "meta"};

// One prepared statement: its name on the connection and its text.
struct PgStatement {
  const char* name;
  const char* sql;
};
[[nodiscard]] std::span<const PgStatement> pg_statements();

// COPY targets of a run's batched rows, in text form (see pg_writer.cpp).
inline constexpr const char* PG_COPY_RECIPIENTS =
    "COPY recipients (record_id, source_row_id, recipient_key, fields) "
    "FROM STDIN";
inline constexpr const char* PG_COPY_VERSIONS =
    "COPY versions (state, began_run, source_row_id, recipient_key, "
    "discord_username, discord_user_id, avatar_hash, avatar_gh_sha, "
    "shopify_profile_url, purpose, purpose_color, vision_rx_od, vision_rx_os, "
    "product_names, product_shopify_urls) FROM STDIN";
inline constexpr const char* PG_COPY_CHANGES =
    "COPY changes (run_id, recipient_key, kind, field, old_value, new_value) "
    "FROM STDIN";
inline constexpr const char* PG_COPY_EDITS =
    "COPY edits (run_id, recipient_key, field, watched, old_value, new_value) "
    "FROM STDIN";

// The columns of a version's record, in the order of Recipient's fields.
inline constexpr const char* PG_RECORD_COLUMNS =
    "source_row_id, recipient_key, discord_username, discord_user_id, "
    "avatar_hash, avatar_gh_sha, shopify_profile_url, purpose, purpose_color, "
    "vision_rx_od, vision_rx_os, product_names, product_shopify_urls";

}  // namespace service::sync::recipient_store::detail
