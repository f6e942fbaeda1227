// The store's reads outside the state: its runs, changes, versions, item
// times and meta values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/item_times.hpp"
#include "sync/recipient_store/record_binding.hpp"
#include "sync/recipient_store/sqlite_engine.hpp"

namespace service::sync::recipient_store {
namespace {

// Reads the row `s` stands on by column position, so a query used with it must give these fifteen
// columns in this order, 0 (the id) to 14 (the points). The two times are parsed first, and either
// one failing makes the row Corrupt.
std::expected<RunRecord, StoreError> read_run(detail::StoreConnection& c,
                                              const detail::Statement& s) {
  auto started = detail::parse_time(s.text(2));
  auto ended = detail::parse_time(s.text(3));
  if (!started || !ended) {
    return std::unexpected(
        c.error(StoreErrorKind::Corrupt, "a run's time is damaged"));
  }
  // Only the exact text "partial" gives Partial; any other scope reads as Whole. A NULL in column
  // 13 or 14 stays none, so a run with no figure can be told from one whose figure is 0.
  return RunRecord{
      .id = s.integer(0),
      .base_run = s.integer(1),
      .started_at = *started,
      .ended_at = *ended,
      .source = std::string(s.text(4)),
      .scope = s.text(5) == "partial" ? RunScope::Partial : RunScope::Whole,
      .recipients = s.integer(6),
      .items_read = s.integer(7),
      .warnings = s.integer(8),
      .new_count = s.integer(9),
      .changed_count = s.integer(10),
      .removed_count = s.integer(11),
      .restored_count = s.integer(12),
      .github_requests =
          s.is_null(13) ? std::nullopt : std::optional(s.integer(13)),
      .github_points =
          s.is_null(14) ? std::nullopt : std::optional(s.integer(14)),
  };
}

// Steps `s` to its end, turning each row into a T with `convert`.
template <typename T, typename Convert>
std::expected<std::vector<T>, StoreError> collect(detail::StoreConnection& c,
                                                  detail::Statement& s,
                                                  std::string_view doing,
                                                  Convert convert) {
  // Rows gathered before a failure are dropped with this list, so a caller gets either the
  // complete result or an error, not a part that looks complete.
  std::vector<T> out;
  for (;;) {
    // A step has three outcomes: an error, true for a row to convert, false for the end. The error
    // test must come first, since `*row` has no value on failure.
    auto row = s.step();
    if (!row) return std::unexpected(c.error(row.error(), doing));
    if (!*row) break;
    auto value = convert(s);
    if (!value) {
      // The statement still stands on the bad row here, so it is reset before leaving early;
      // `value` already carries the error to return.
      s.reset();
      return std::unexpected(std::move(value.error()));
    }
    out.push_back(std::move(*value));
  }
  s.reset();
  return out;
}

// Shared by both forms of changes_since. read_change only says that a row could not be read, with
// none; that becomes a Corrupt error here and ends the whole collection.
std::expected<std::vector<Change>, StoreError> collect_changes(
    detail::StoreConnection& c, detail::Statement& s) {
  return collect<Change>(
      c, s, "read the changes",
      [&](const detail::Statement& row) -> std::expected<Change, StoreError> {
        if (auto change = detail::read_change(row)) return std::move(*change);
        return std::unexpected(
            c.error(StoreErrorKind::Corrupt, "a change is damaged"));
      });
}

}  // namespace

std::expected<std::vector<RunRecord>, StoreError> detail::SqliteEngine::runs(
    std::int64_t after_run) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectRuns);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, after_run);
  return collect<RunRecord>(
      c, **s, "read the runs",
      [&](const detail::Statement& row) { return read_run(c, row); });
}

std::expected<std::int64_t, StoreError> detail::SqliteEngine::last_run_id() {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::MaxRun);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto row = (*s)->step(); !row) {
    return std::unexpected(c.error(row.error(), "read the runs"));
  }
  // Read while the statement still stands on its row: the reset that follows ends the row, and its
  // columns cannot be read after it.
  const std::int64_t last = (*s)->integer(0);
  (*s)->reset();
  return last;
}

// Keeps three outcomes apart: an error when the read failed, none when no row has this name, and a
// text otherwise. A name stored with an empty value therefore gives an empty text, not none.
std::expected<std::optional<std::string>, StoreError>
detail::SqliteEngine::meta(std::string_view name) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectMeta);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, name);
  auto row = (*s)->step();
  if (!row)
    return std::unexpected(c.error(row.error(), "read the store's meta"));
  std::optional<std::string> value;
  // Copied into a string of its own before the reset, because SQLite's memory for a column's text
  // does not outlive the row.
  if (*row) value = std::string((*s)->text(0));
  (*s)->reset();
  return value;
}

std::expected<void, StoreError> detail::SqliteEngine::set_meta(
    std::string_view name, std::string_view value,
    std::chrono::milliseconds wait) {
  detail::StoreConnection& c = *connection_;
  // Inside an open transaction this write would become part of it and vanish if it were rolled
  // back, so it is refused. The test comes before set_wait, so this early return has no wait to
  // put back.
  if (c.in_transaction()) {
    return std::unexpected(c.error(StoreErrorKind::InvalidArgument,
                                   "write while a write session is open"));
  }
  // The caller's `wait` holds for this one write. Each way out from here on must set read_wait
  // again, or later reads on the connection would go on with the writer's wait.
  c.set_wait(wait);
  auto s = c.statement(detail::Sql::UpsertMeta);
  if (!s) {
    c.set_wait(c.read_wait);
    return std::unexpected(std::move(s.error()));
  }
  (*s)->bind(1, name);
  (*s)->bind(2, value);
  auto done = (*s)->run();
  // Put back before the outcome is looked at, so that this one line serves both success and
  // failure.
  c.set_wait(c.read_wait);
  if (!done)
    return std::unexpected(c.error(done.error(), "write the store's meta"));
  return {};
}

std::expected<std::vector<std::optional<std::string>>, StoreError>
detail::SqliteEngine::item_times(std::span<const std::string> item_ids) {
  return detail::read_item_times(*connection_, item_ids);
}

std::expected<std::optional<RunRecord>, StoreError>
detail::SqliteEngine::last_whole_run() {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectLastWholeRun);
  if (!s) return std::unexpected(std::move(s.error()));
  // Goes through collect, though one record is wanted, so that the statement is stepped to its end
  // and reset in the same way as for the lists.
  auto found = collect<RunRecord>(
      c, **s, "read the runs",
      [&](const detail::Statement& row) { return read_run(c, row); });
  if (!found) return std::unexpected(std::move(found.error()));
  // No row is a success with none, not an error; a caller must check for both.
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

std::expected<std::vector<Change>, StoreError>
detail::SqliteEngine::changes_since(std::int64_t after_run) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectChangesAfterRun);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, after_run);
  return collect_changes(c, **s);
}

// Differs from the form above only in its statement and in what it binds: the time goes in as the
// text format_time gives, the counterpart of the parse_time used when rows are read.
std::expected<std::vector<Change>, StoreError>
detail::SqliteEngine::changes_since(Time since) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectChangesSince);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, std::string_view(detail::format_time(since)));
  return collect_changes(c, **s);
}

std::expected<std::vector<Version>, StoreError> detail::SqliteEngine::versions(
    std::string_view key) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectVersions);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, key);
  return collect<Version>(
      c, **s, "read the versions",
      [&](const detail::Statement& row) -> std::expected<Version, StoreError> {
        // Columns 0 to 2 describe the version and the record's thirteen columns follow from 3 to
        // 15. A NULL in column 1 leaves ended_run none.
        Version version{
            .began_run = row.integer(0),
            .ended_run =
                row.is_null(1) ? std::nullopt : std::optional(row.integer(1)),
            .state = row.text(2) == "removed" ? VersionState::Removed
                                              : VersionState::Present,
            .record = std::nullopt};
        // A removed version keeps no record, and its record columns are not looked at. A present
        // one must have a readable record, or the whole call fails as Corrupt.
        if (version.state == VersionState::Present) {
          version.record = detail::read_record(row, 3);
          if (!version.record) {
            return std::unexpected(
                c.error(StoreErrorKind::Corrupt, "a version is damaged"));
          }
        }
        return version;
      });
}

}  // namespace service::sync::recipient_store
