// The history's reads as people ask them: a key given in another case, the
// edits and changes narrowed by key, field, run, time and count, and each
// version beside its runs' times.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/record_binding.hpp"
#include "sync/recipient_store/sqlite_engine.hpp"

namespace service::sync::recipient_store {
namespace {

using detail::Statement;
using detail::StoreConnection;

// The conditions of `query` on a table aliased `t` beside its run `r`,
// each with a parameter number of its own (bind_query binds them), and the
// order (newest first when a limit cuts it).
std::string query_clauses(const HistoryQuery& query, const char* id) {
  // The condition that is true for every row lets each filter below be appended with AND,
  // whichever of them come first or are absent.
  std::string sql = " WHERE 1";
  if (query.key) sql += " AND t.recipient_key = ?1";
  if (query.field) sql += " AND t.field = ?2";
  // Zero or less means no lower bound. The bound itself is left out, so a caller can pass the last
  // run it has seen and get only later ones, while `since` below includes its own moment.
  if (query.after_run > 0) sql += " AND t.run_id > ?3";
  if (query.since) sql += " AND r.ended_at >= ?4";
  // A column name cannot be a bound parameter, so `id` is pasted into the text: it must stay a
  // literal of this file, as both callers pass it, and never a caller's value.
  sql += std::string(" ORDER BY t.") + id;
  if (query.limit) sql += " DESC LIMIT ?5";
  return sql;
}

// Tests the same conditions as query_clauses, and the two must change together: a filter added
// there but not bound here would compare with NULL and match no row. The numbers are fixed, so a
// query with only a limit still binds 5 and leaves 1 to 4 alone.
void bind_query(Statement& s, const HistoryQuery& query,
                const std::string& since) {
  if (query.key) s.bind(1, std::string_view(*query.key));
  if (query.field) s.bind(2, std::string_view(*query.field));
  if (query.after_run > 0) s.bind(3, query.after_run);
  if (query.since) s.bind(4, std::string_view(since));
  if (query.limit) {
    // A size_t can exceed what SQLite's signed integer holds. Cast without the clamp, such a limit
    // would turn negative, which SQLite takes as no limit at all. A limit of 0 stays 0 and gives
    // no rows.
    s.bind(5, static_cast<std::int64_t>(std::min<std::size_t>(
                  *query.limit, static_cast<std::size_t>(INT64_MAX))));
  }
}

// Prepares `sql`, binds `query` and turns each row into a T with
// `convert`; oldest first.
template <typename T, typename Convert>
std::expected<std::vector<T>, StoreError> read_rows(StoreConnection& c,
                                                    const std::string& sql,
                                                    const HistoryQuery& query,
                                                    std::string_view doing,
                                                    Convert convert) {
  auto s = c.db.prepare(sql);
  if (!s) return std::unexpected(c.error(s.error(), doing));
  // Formatted once here and kept in a local that outlives the stepping below. Without a `since` it
  // stays empty and bind_query does not touch it.
  const std::string since =
      query.since ? detail::format_time(*query.since) : std::string();
  bind_query(*s, query, since);
  std::vector<T> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(c.error(row.error(), doing));
    if (!*row) break;
    // One row that cannot be converted fails the whole read, and the rows gathered so far are
    // discarded rather than returned as a partial history.
    auto value = convert(*s);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  // With a limit the rows came newest first. For ids 1 to 5 and a limit of 2 the statement gives
  // 5, 4, and this turns them into 4, 5, the order an unlimited read has.
  if (query.limit) std::ranges::reverse(out);
  return out;
}

}  // namespace

// Finds the held spellings of a key given in any case. With "Bob" and "BOB" held, asking for "bob"
// gives both, asking for "Bob" gives only "Bob", and an unknown key gives an empty list, not an
// error. It looks through versions, not the current records, so a key that is gone is found too.
std::expected<std::vector<std::string>, StoreError>
detail::SqliteEngine::match_keys(std::string_view key) {
  StoreConnection& c = *connection_;
  // SQLite's NOCASE folds ASCII letters only, as GitHub's user names do.
  auto s = c.db.prepare(
      "SELECT DISTINCT recipient_key FROM versions "
      "WHERE recipient_key = ?1 COLLATE NOCASE ORDER BY recipient_key");
  if (!s) return std::unexpected(c.error(s.error(), "find the key"));
  s->bind(1, key);
  std::vector<std::string> keys;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(c.error(row.error(), "find the key"));
    if (!*row) break;
    // A byte-for-byte match settles the question, so the other spellings collected before it are
    // dropped.
    if (s->text(0) == key) return std::vector<std::string>{std::string(key)};
    keys.emplace_back(s->text(0));
  }
  return keys;
}

std::expected<std::vector<Edit>, StoreError> detail::SqliteEngine::edits(
    const HistoryQuery& query) {
  StoreConnection& c = *connection_;
  const std::string sql =
      "SELECT t.run_id, r.ended_at, t.recipient_key, t.field, t.watched, "
      "t.old_value, t.new_value FROM edits AS t "
      "JOIN runs AS r ON r.run_id = t.run_id" +
      query_clauses(query, "edit_id");
  return read_rows<Edit>(
      c, sql, query, "read the edits",
      [&](const Statement& row) -> std::expected<Edit, StoreError> {
        // The time comes from the joined run's row, not from the edit, so text that does not parse
        // is reported as damage to the run.
        auto at = detail::parse_time(row.text(1));
        if (!at) {
          return std::unexpected(
              c.error(StoreErrorKind::Corrupt, "an edit's run is damaged"));
        }
        return Edit{.run = row.integer(0),
                    .at = *at,
                    .key = std::string(row.text(2)),
                    .field = std::string(row.text(3)),
                    .watched = row.integer(4) != 0,
                    .old_value = row.optional_text(5),
                    .new_value = row.optional_text(6)};
      });
}

std::expected<std::vector<Change>, StoreError> detail::SqliteEngine::changes(
    const HistoryQuery& query) {
  StoreConnection& c = *connection_;
  // read_change is handed only the row, so the order of these columns is part of its contract.
  const std::string sql =
      "SELECT t.run_id, r.ended_at, t.recipient_key, t.kind, t.field, "
      "t.old_value, t.new_value FROM changes AS t "
      "JOIN runs AS r ON r.run_id = t.run_id" +
      query_clauses(query, "change_id");
  return read_rows<Change>(
      c, sql, query, "read the changes",
      [&](const Statement& row) -> std::expected<Change, StoreError> {
        if (auto change = read_change(row)) return std::move(*change);
        return std::unexpected(
            c.error(StoreErrorKind::Corrupt, "a change is damaged"));
      });
}

// A version row stores only the run it began with; its end is the beginning of the key's next
// version. Versions begun in runs 3, 7 and 9 end in 7, 9 and none.
std::expected<std::vector<DatedVersion>, StoreError>
detail::SqliteEngine::dated_versions(std::string_view key) {
  StoreConnection& c = *connection_;
  // Named once because the inner and the outer SELECT both need it. In the outer one these follow
  // five other columns, so the record starts at index 5, the offset given to read_record below.
  const std::string columns =
      "source_row_id, recipient_key, discord_username, discord_user_id, "
      "avatar_hash, avatar_gh_sha, shopify_profile_url, purpose, "
      "purpose_color, vision_rx_od, vision_rx_os, product_names, "
      "product_shopify_urls";
  // LEFT JOIN keeps the newest version, whose ended_run is NULL and matches no run; an inner join
  // would lose it.
  const std::string sql =
      "SELECT v.began_run, v.ended_run, b.ended_at, e.ended_at, v.state, " +
      columns +
      " FROM (SELECT version_id, began_run, lead(began_run) OVER (ORDER BY "
      "version_id) AS ended_run, state, " +
      columns +
      " FROM versions WHERE recipient_key = ?1) AS v "
      "LEFT JOIN runs AS b ON b.run_id = v.began_run "
      "LEFT JOIN runs AS e ON e.run_id = v.ended_run ORDER BY v.version_id";
  auto s = c.db.prepare(sql);
  if (!s) return std::unexpected(c.error(s.error(), "read the versions"));
  s->bind(1, key);
  std::vector<DatedVersion> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(c.error(row.error(), "read the versions"));
    if (!*row) break;
    // Only the key's newest version has no following one, so a NULL here means it has not ended.
    const bool ended = !s->is_null(1);
    // The record is passed as a callback, so its columns are read only if dated_version asks for
    // them.
    auto dated = detail::dated_version(
        s->integer(0), ended ? std::optional(s->integer(1)) : std::nullopt,
        s->text(4), s->text(2), ended ? s->text(3) : std::string_view(),
        [&] { return detail::read_record(*s, 5); });
    if (!dated) {
      return std::unexpected(
          c.error(StoreErrorKind::Corrupt, "a version is damaged"));
    }
    out.push_back(std::move(*dated));
  }
  return out;
}

}  // namespace service::sync::recipient_store
