// The one interface of the store's engines (SQLite, PostgreSQL): what a
// Store and its WriteSession ask of the database underneath. The logic that
// is not the database's (matching records to ids, the kept index, the
// changes a run writes, the order of the history) lives above it, written
// once; each engine keeps its SQL in one place. Private to the store.
//
// An Engine, its RunWriter and what they return belong to one thread at a
// time, as a Store does.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"
#include "sync/recipient_store/store_address.hpp"

namespace service::sync::recipient_store::detail {

// The rows of one run, written inside the write session's transaction. The
// history's rows are queued and written in batches: what they borrow (keys,
// records, values) must last until flush().
class RunWriter {
 public:
  explicit RunWriter(std::int64_t run) : run_(run) {}
  virtual ~RunWriter() = default;
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // The current records: each call may be queued until flush(); an
  // inserted record's id is its own at once, never one given before.
  [[nodiscard]] virtual std::expected<void, StoreError> update_record(
      const Recipient& record, std::int64_t id) = 0;
  [[nodiscard]] virtual std::expected<std::int64_t, StoreError> insert_record(
      const Recipient& record) = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> delete_record(
      std::int64_t id) = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> write_order(
      std::span<const std::int64_t> ids) = 0;

  // Queues the version that begins with this run for `key` (`now` its last
  // record, or null when the key is gone); `was` is the key's last record
  // before (null: not held), kept with `now` for the run's edits.
  [[nodiscard]] std::expected<void, StoreError> version(std::string_view key,
                                                        const Recipient* now,
                                                        const Recipient* was) {
    if (now != nullptr && was != nullptr) replaced_.emplace_back(was, now);
    return queue_version(key, now);
  }
  [[nodiscard]] virtual std::expected<void, StoreError> change(
      std::string_view key, ChangeKind kind, const FieldChange* field) = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> edit(
      std::string_view key, std::string_view field, bool watched,
      const std::optional<std::string>& old_value,
      const std::optional<std::string>& new_value) = 0;
  // Writes what is queued, in the order it came.
  [[nodiscard]] virtual std::expected<void, StoreError> flush() = 0;

  // Whether each of `keys` had a version before this run (1) or not (0),
  // in their order.
  [[nodiscard]] virtual std::expected<std::vector<char>, StoreError>
  known_before(std::span<const std::string> keys) = 0;
  // Makes the held item times those of `times` (the last of a repeated id
  // counts); only the differences are written.
  [[nodiscard]] virtual std::expected<void, StoreError> replace_item_times(
      std::span<const ItemTime> times) = 0;
  // Writes each of `times` whose item holds another time or none.
  [[nodiscard]] virtual std::expected<void, StoreError> update_item_times(
      std::span<const ItemTime> times) = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> insert_run(
      const RunRecord& run) = 0;

  // The last records before and after of each key given a version whose
  // record was held before and after, as queued; borrowed as the versions.
  [[nodiscard]] const std::vector<
      std::pair<const Recipient*, const Recipient*>>&
  replaced() const {
    return replaced_;
  }
  [[nodiscard]] std::int64_t run() const { return run_; }

 protected:
  [[nodiscard]] virtual std::expected<void, StoreError> queue_version(
      std::string_view key, const Recipient* now) = 0;

 private:
  std::int64_t run_;
  std::vector<std::pair<const Recipient*, const Recipient*>> replaced_{};
};

// Everything a store holds, for a copy into another: its runs, the
// history's rows in the order they were written, the item times and meta
// values, the current records with their ids and order, and the next id a
// record would take (ids are never given twice).
struct StoreDump {
  struct VersionRow {
    std::string key{};
    VersionState state = VersionState::Present;
    std::int64_t began_run = 0;
    std::optional<Recipient> record{};  // for Present
  };
  std::vector<RunRecord> runs{};
  std::vector<VersionRow> versions{};
  std::vector<Change> changes{};  // `at` unused
  std::vector<Edit> edits{};      // `at` unused
  std::vector<ItemTime> item_times{};
  std::vector<std::pair<std::string, std::string>> meta{};
  StoreState state{};  // arranged: record_ids in the order record's order
  std::int64_t next_record_id = 1;
};

// Why forget refuses a key that is still a current recipient, alike on
// every engine.
inline constexpr std::string_view FORGET_CURRENT_REFUSED =
    "the key is a current recipient; remove it from the board or export and "
    "run once, then forget it";

// A store's database: Store's operations, each with Store's contract, and
// the steps of a write session.
class Engine {
 public:
  Engine() = default;
  virtual ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The store's name in messages: a file's path, or a PostgreSQL address
  // without its password.
  [[nodiscard]] virtual const std::string& shown() const = 0;
  [[nodiscard]] StoreError error(StoreErrorKind kind,
                                 std::string_view what) const {
    return {.kind = kind, .message = shown() + ": " + std::string(what)};
  }

  [[nodiscard]] virtual StoreEngine kind() const = 0;
  [[nodiscard]] virtual bool read_only() const = 0;
  // True while a write session's transaction is open.
  [[nodiscard]] virtual bool in_transaction() const = 0;

  [[nodiscard]] virtual std::expected<void, StoreError> check_integrity() = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> backup_to(
      std::string_view target) = 0;
  [[nodiscard]] virtual std::expected<StoreState, StoreError> read_state() = 0;
  [[nodiscard]] virtual std::expected<std::vector<std::optional<std::string>>,
                                      StoreError>
  item_times(std::span<const std::string> item_ids) = 0;
  [[nodiscard]] virtual std::expected<std::optional<std::string>, StoreError>
  meta(std::string_view name) = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> set_meta(
      std::string_view name, std::string_view value,
      std::chrono::milliseconds wait) = 0;
  [[nodiscard]] virtual std::expected<std::optional<RunRecord>, StoreError>
  last_whole_run() = 0;
  [[nodiscard]] virtual std::expected<std::int64_t, StoreError>
  last_run_id() = 0;
  [[nodiscard]] virtual std::expected<std::vector<RunRecord>, StoreError> runs(
      std::int64_t after_run) = 0;
  [[nodiscard]] virtual std::expected<std::vector<Change>, StoreError>
  changes_since(std::int64_t after_run) = 0;
  [[nodiscard]] virtual std::expected<std::vector<Change>, StoreError>
  changes_since(Time since) = 0;
  [[nodiscard]] virtual std::expected<std::vector<Version>, StoreError>
  versions(std::string_view key) = 0;
  [[nodiscard]] virtual std::expected<std::vector<std::string>, StoreError>
  match_keys(std::string_view key) = 0;
  [[nodiscard]] virtual std::expected<std::vector<Edit>, StoreError> edits(
      const HistoryQuery& query) = 0;
  [[nodiscard]] virtual std::expected<std::vector<Change>, StoreError> changes(
      const HistoryQuery& query) = 0;
  [[nodiscard]] virtual std::expected<std::vector<DatedVersion>, StoreError>
  dated_versions(std::string_view key) = 0;
  [[nodiscard]] virtual std::expected<Forgotten, StoreError> forget(
      std::string_view key) = 0;

  // See Store::drop_if_empty.
  [[nodiscard]] virtual std::expected<void, StoreError> drop_if_empty(
      std::chrono::milliseconds wait) = 0;

  // What only a copy reads: every version, item time and meta value, and
  // the next record id, into `dump`; in the read of one committed state
  // with runs, changes, edits and state (see Store::copy_from).
  [[nodiscard]] virtual std::expected<void, StoreError> dump_rest(
      StoreDump& dump) = 0;
  // Writes `dump` whole into this store, inside the open write transaction
  // (begin_write's); the store must hold no run.
  [[nodiscard]] virtual std::expected<void, StoreError> load(
      const StoreDump& dump) = 0;
  // Runs `read` inside one read of a committed state.
  [[nodiscard]] virtual std::expected<void, StoreError> in_one_read(
      const std::function<std::expected<void, StoreError>()>& read) = 0;

  // Opens the write transaction and takes the write lock, waiting at most
  // `wait` (Busy); gives the id of the newest committed run under it.
  [[nodiscard]] virtual std::expected<std::int64_t, StoreError> begin_write(
      std::chrono::milliseconds wait) = 0;
  // The state as committed, read inside the open write transaction.
  [[nodiscard]] virtual std::expected<StoreState, StoreError>
  read_state_open() = 0;
  // The writer of run `run`, inside the open write transaction.
  [[nodiscard]] virtual std::unique_ptr<RunWriter> writer(std::int64_t run) = 0;
  // Commits the open transaction; on failure it is rolled back.
  [[nodiscard]] virtual std::expected<void, StoreError> commit() = 0;
  // Rolls an open transaction back; nothing to undo when it fails.
  virtual void roll_back() = 0;

  // Store::fence_writes: the worker lease's generation each write checks
  // before it commits; 0: none. Only PostgreSQL's engine checks it.
  void fence_writes(std::int64_t generation) { write_fence_ = generation; }
  [[nodiscard]] std::int64_t write_fence() const { return write_fence_; }

 private:
  std::int64_t write_fence_ = 0;
};

// Makes `state`'s records those of `records` (read in ascending `ids`),
// arranged as the order record `order` says: the ids it names that are
// held, in its order, then every other held id in ascending order.
void arrange_state(StoreState& state, std::vector<std::int64_t> ids,
                   std::vector<Recipient> records,
                   const std::optional<std::vector<std::int64_t>>& order);

// A value a store refuses to keep: one with a NUL character, which
// PostgreSQL's text cannot hold; refused on every engine, so that a store
// moves between them whole. InvalidArgument naming what holds it.
[[nodiscard]] std::expected<void, StoreError> refuse_nul(
    const Engine& engine, std::span<const Recipient> records,
    std::span<const ItemTime> times, const RunInfo* run);

}  // namespace service::sync::recipient_store::detail
