// SQLite's page check of a store, and its first damage as a StoreError.
#include "sync/recipient_store/integrity.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/sqlite_engine.hpp"

namespace service::sync::recipient_store {
namespace detail {
namespace {

// One line of the first damage only: it names pages and tables, no data.
constexpr const char* CHECK_PRAGMA = "PRAGMA quick_check(1)";

}  // namespace

SqliteResult<std::optional<std::string>> first_damage(Connection& db) {
  // CHECK_PRAGMA: see the benchmarks' README for what each costs.
  auto check = db.prepare(CHECK_PRAGMA);
  if (!check) return std::unexpected(std::move(check.error()));
  auto row = check->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  std::string_view first = check->text(0);
  if (first == "ok") return std::nullopt;
  // "*** in database main ***\n" heads the text; a message is one line.
  if (const auto heading = first.find("***\n");
      heading != std::string_view::npos) {
    first.remove_prefix(heading + 4);
  }
  std::string damage(first);
  std::ranges::replace(damage, '\n', ' ');
  return damage;
}

std::expected<void, StoreError> integrity_result(
    const StoreConnection& c,
    const SqliteResult<std::optional<std::string>>& damage) {
  if (!damage) {
    return std::unexpected(c.error(damage.error(), "check the store"));
  }
  if (*damage) {
    return std::unexpected(c.error(
        StoreErrorKind::Corrupt,
        "the store is damaged (restore it from a backup): " + **damage));
  }
  return {};
}

}  // namespace detail

std::expected<void, StoreError> detail::SqliteEngine::check_integrity() {
  detail::StoreConnection& c = *connection_;
  return detail::integrity_result(c, detail::first_damage(c.db));
}

}  // namespace service::sync::recipient_store
