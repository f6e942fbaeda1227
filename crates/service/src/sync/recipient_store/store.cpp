// A Store's core: it owns its engine and hands each call to it; the names
// of its errors and change kinds.
#include "sync/recipient_store/store.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/pg_engine.hpp"
#include "sync/recipient_store/sqlite_engine.hpp"

namespace service::sync::recipient_store {

// The address text alone picks the engine: "host=db dbname=x" goes to PgEngine, "./dbname=x" to
// SqliteEngine. PgEngine gets the whole parsed address together with the options, SqliteEngine
// just the target, which for a file is the text as given. The two open calls must yield one common
// type, since a single conditional expression holds both.
std::expected<Store, StoreError> Store::open(std::string_view address,
                                             const OpenOptions& options) {
  const StoreAddress parsed = parse_store_address(address);
  auto engine = parsed.engine == StoreEngine::Postgres
                    ? detail::PgEngine::open(parsed, options)
                    : detail::SqliteEngine::open(parsed.target, options);
  // The engine's error is passed on as it is, so its kind and message reach the caller unchanged
  // and no Store exists after a failure.
  if (!engine) return std::unexpected(std::move(engine.error()));
  return Store(std::move(*engine));
}

// Takes sole ownership. The methods below dereference engine_ without a null check, so it must not
// be null here.
Store::Store(std::unique_ptr<detail::Engine> engine)
    : engine_(std::move(engine)) {}
// The moves and the destructor are defaulted here rather than in the header, because there Engine
// is only declared and unique_ptr needs the complete type to delete it. A moved-from Store holds a
// null engine_: assign to it or destroy it, but call nothing else on it.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const std::string& Store::path() const { return engine_->shown(); }

StoreEngine Store::engine() const { return engine_->kind(); }

void Store::fence_writes(std::int64_t generation) {
  engine_->fence_writes(generation);
}

std::expected<StoreState, StoreError> Store::read_state() {
  // Tested before the engine is asked, so a caller with an open session gets an error rather than
  // a second read beside the session's base().
  if (engine_->in_transaction()) {
    return std::unexpected(engine_->error(
        StoreErrorKind::InvalidArgument, "read while a write session is open"));
  }
  return engine_->read_state();
}

std::expected<void, StoreError> Store::check_integrity() {
  return engine_->check_integrity();
}

std::expected<void, StoreError> Store::backup_to(std::string_view target) {
  return engine_->backup_to(target);
}

std::expected<std::vector<std::optional<std::string>>, StoreError>
Store::item_times(std::span<const std::string> item_ids) {
  return engine_->item_times(item_ids);
}

std::expected<std::optional<std::string>, StoreError> Store::meta(
    std::string_view name) {
  return engine_->meta(name);
}

std::expected<void, StoreError> Store::set_meta(
    std::string_view name, std::string_view value,
    std::chrono::milliseconds wait) {
  // set_meta runs in a transaction of its own, while an open session already has one on this same
  // connection; SQLite, for one, cannot begin a second inside it.
  if (engine_->in_transaction()) {
    return std::unexpected(
        engine_->error(StoreErrorKind::InvalidArgument,
                       "write while a write session is open"));
  }
  // Both views are searched over their full length, so "a\0b" is caught at index 1 where a C
  // string function would stop and see "a". PostgreSQL's text type cannot hold this character, and
  // refusing it here keeps the rule the same for both engines. Empty strings pass this test.
  if (name.find('\0') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    return std::unexpected(engine_->error(
        StoreErrorKind::InvalidArgument,
        "a meta value holds a NUL character (U+0000), which the store does "
        "not keep"));
  }
  return engine_->set_meta(name, value, wait);
}

std::expected<std::optional<RunRecord>, StoreError> Store::last_whole_run() {
  return engine_->last_whole_run();
}

std::expected<std::int64_t, StoreError> Store::last_run_id() {
  return engine_->last_run_id();
}

std::expected<std::vector<RunRecord>, StoreError> Store::runs(
    std::int64_t after_run) {
  return engine_->runs(after_run);
}

std::expected<std::vector<Change>, StoreError> Store::changes_since(
    std::int64_t after_run) {
  return engine_->changes_since(after_run);
}

std::expected<std::vector<Change>, StoreError> Store::changes_since(
    Time since) {
  return engine_->changes_since(since);
}

std::expected<std::vector<Version>, StoreError> Store::versions(
    std::string_view key) {
  return engine_->versions(key);
}

std::expected<std::vector<std::string>, StoreError> Store::match_keys(
    std::string_view key) {
  return engine_->match_keys(key);
}

std::expected<std::vector<Edit>, StoreError> Store::edits(
    const HistoryQuery& query) {
  return engine_->edits(query);
}

std::expected<std::vector<Change>, StoreError> Store::changes(
    const HistoryQuery& query) {
  return engine_->changes(query);
}

std::expected<std::vector<DatedVersion>, StoreError> Store::dated_versions(
    std::string_view key) {
  return engine_->dated_versions(key);
}

std::expected<void, StoreError> Store::drop_if_empty(
    std::chrono::milliseconds wait) {
  // The drop takes the write lock for itself, so it is refused while this Store's own session
  // still holds that lock.
  if (engine_->in_transaction()) {
    return std::unexpected(engine_->error(
        StoreErrorKind::InvalidArgument, "drop while a write session is open"));
  }
  return engine_->drop_if_empty(wait);
}

// Unlike set_meta and drop_if_empty, this makes no check of its own: whatever refusal applies to
// the key or to an open session has to come from the engine.
std::expected<Forgotten, StoreError> Store::forget(std::string_view key) {
  return engine_->forget(key);
}

// The views point at string literals, so they stay valid for the whole program. The switch has no
// default, which lets a compiler warn when a new enumerator lacks a case.
std::string_view kind_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::NotFound:
      return "NotFound";
    case StoreErrorKind::NotADatabase:
      return "NotADatabase";
    case StoreErrorKind::ForeignDatabase:
      return "ForeignDatabase";
    case StoreErrorKind::NewerSchema:
      return "NewerSchema";
    case StoreErrorKind::ReadOnly:
      return "ReadOnly";
    case StoreErrorKind::Busy:
      return "Busy";
    case StoreErrorKind::Full:
      return "Full";
    case StoreErrorKind::Corrupt:
      return "Corrupt";
    case StoreErrorKind::Stale:
      return "Stale";
    case StoreErrorKind::Fenced:
      return "Fenced";
    case StoreErrorKind::InvalidArgument:
      return "InvalidArgument";
    case StoreErrorKind::Io:
      return "Io";
  }
  // Reached for a value that no case names, such as an integer cast to the enum; it then reads as
  // an Io error.
  return "Io";
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
  return out << kind_name(error.kind) << ": " << error.message;
}

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::New:
      return "new";
    case ChangeKind::Changed:
      return "changed";
    case ChangeKind::Removed:
      return "removed";
    case ChangeKind::Restored:
      return "restored";
  }
  // As in kind_name, this ends the function for a value without a case, which is then named "new".
  return "new";
}

}  // namespace service::sync::recipient_store
