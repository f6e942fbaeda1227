// The recipients' store: the current recipients, every version of each
// key's record, every run and every change, in one SQLite file (WAL mode,
// the embedded default) or in one schema of a PostgreSQL database, chosen by
// the store's address (store_address.hpp). Both engines keep the same
// meaning: the same runs give the same records, history and documents.
//
// A run reads the state at its start (`read_state`, no lock held), reads its
// rows for as long as it takes, then opens a write session (`begin_write`):
// the session holds the write lock (SQLite's, or a PostgreSQL advisory
// lock) and says whether another run committed since that state; if so the
// caller computes its changes again against `session.base()`. Then it applies
// the run, writes its report and commits; a session ended without commit leaves
// the store as it was. A caller that keeps the state in memory between runs
// (begin_kept_write) has each commit bring it forward rather than read it
// again.
//
// Threads and processes: a `Store` is one connection and is used by one
// thread at a time (it may move between threads). Any number of `Store`s, in
// one process or many, may read and open write sessions at once: readers
// never wait for a writer, and write sessions take turns, each waiting at
// most the bound it is given. Reads on one `Store` see the last commit of any
// connection at the time they start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"
#include "sync/recipient_store/store_address.hpp"

namespace service::sync::recipient_store {

namespace detail {
class Engine;
struct PartialEdit;
}  // namespace detail

// The schema version this build writes; an older store is migrated forward
// when it is opened for writing.
inline constexpr std::int64_t SCHEMA_VERSION = 5;
// SQLite's application id of a recipients' store ("RCPS").
inline constexpr std::int32_t APPLICATION_ID = 0x52435053;

struct OpenOptions {
  // Make a new store when the file does not exist; it is created 0600, and
  // SQLite's -wal and -shm files beside it take its mode.
  bool create = false;
  bool read_only = false;  // only read: no migration, no write session
  // How long a call waits for a lock another connection holds (reading a
  // store while it is being recovered, or creating it).
  std::chrono::milliseconds wait{std::chrono::seconds(5)};
  // Refuse (Corrupt) a store whose pages are damaged, before anything is
  // written to it: check_integrity() at open. Reads every page. Nothing on
  // PostgreSQL, whose server keeps its own pages (and whose every read of
  // the state decodes each record anyway).
  bool check_integrity = false;
  // PostgreSQL only: the schema that holds the store's tables (made when
  // `create` is set); a name of letters, digits and underscores that does
  // not start with a digit or "pg_", at most 63 bytes.
  std::string schema = "recipient_ingest";
  // PostgreSQL only: the longest a statement may take before the server
  // cancels it (Io), so that a stalled server ends a call rather than hang
  // it; 0: no bound. Lock waits are bounded apart, by `wait` and the waits
  // given to begin_write and set_meta.
  std::chrono::milliseconds statement_timeout{std::chrono::minutes(5)};
};

class WriteSession;

class Store {
 public:
  // Opens the store at `path`: a file, or a PostgreSQL address (see
  // store_address.hpp). Refuses, and leaves untouched, a file that is not
  // an SQLite database, one of another program, or a newer schema; on
  // PostgreSQL, a schema that holds tables other than a store's
  // (ForeignDatabase), or a newer schema. NotFound for a file or schema
  // that does not exist unless `create` is set.
  [[nodiscard]] static std::expected<Store, StoreError> open(
      std::string_view path, const OpenOptions& options = {});

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The file's path, or the PostgreSQL address without its password (see
  // store_address.hpp) and with the schema: what the store's messages name.
  [[nodiscard]] const std::string& path() const;
  [[nodiscard]] StoreEngine engine() const;

  // Fences every write after it (write sessions, set_meta, forget) with the
  // worker lease's `generation` (worker_lease.hpp): on PostgreSQL each one
  // checks, in its own transaction just before it commits, that the lease
  // still has it, and fails with Fenced, committing nothing, once another
  // server took the lease over. 0, the default: no fence. A SQLite store
  // keeps it unchecked, as one server at a time holds its file.
  void fence_writes(std::int64_t generation);

  // Reads every page of the store and fails with Corrupt, naming the first
  // damage SQLite finds, when its b-trees or records are damaged. On
  // PostgreSQL, which keeps its own pages, it decodes every current record
  // and the order instead. Costs a
  // read of the whole file (see the benchmarks' README); for a store's open
  // and now and then, not for each run of a server.
  [[nodiscard]] std::expected<void, StoreError> check_integrity();

  // Copies the store, as one committed state, to the new file `target`
  // (mode 0600), which appears whole or not at all: written beside it under
  // a temporary name, checked, synced, then linked into place. Other
  // connections go on reading and writing meanwhile. Refuses
  // (InvalidArgument) a `target` that exists, even as a dangling link, or
  // that names this store's WAL, shared memory or journal; Corrupt when the
  // copy is damaged. A failed backup leaves no file behind. Refused
  // (InvalidArgument) on PostgreSQL: pg_dump, or copy_from into a file.
  [[nodiscard]] std::expected<void, StoreError> backup_to(
      std::string_view target);

  // The current recipients and the run that left them; InvalidArgument
  // while this Store has a write session open (read its base() instead).
  [[nodiscard]] std::expected<StoreState, StoreError> read_state();

  // Takes the write lock, waiting at most `wait` for another writer, then
  // fails with Busy (ReadOnly for a store opened read-only). `base` is the
  // state the run read at its start; it is borrowed until the session ends.
  // When another run committed since, the session reads the state again
  // under the lock (the one slow case: a read of every record; the
  // benchmarks' README times it).
  [[nodiscard]] std::expected<WriteSession, StoreError> begin_write(
      const StoreState& base, std::chrono::milliseconds wait);
  // As begin_write, for a caller that keeps the state in memory from run to
  // run: `base` and `index` (its index; built again first when it is not of
  // `base`) are borrowed until the session ends, and a commit brings both to
  // the state it left. After apply_partial that costs what the run wrote,
  // unless the run removed records or gave a held item another count of
  // them: then the index is built again over every record (a cost that grows
  // with the board); after apply_whole it is a read (left as they were if that
  // read fails: the next session then finds the store moved). Nothing else may
  // use or change them while the session is open.
  [[nodiscard]] std::expected<WriteSession, StoreError> begin_kept_write(
      StoreState& base, StateIndex& index, std::chrono::milliseconds wait);

  // When GitHub last updated each of `item_ids`, as the store holds it, in
  // their order; nullopt for an item never recorded. Without the write
  // lock: a run committed after may change them.
  [[nodiscard]] std::expected<std::vector<std::optional<std::string>>,
                              StoreError>
  item_times(std::span<const std::string> item_ids);

  // The value kept under `name` (see set_meta); none when nothing is.
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> meta(
      std::string_view name);
  // Keeps `value` under `name`, replacing what was, in a transaction of its
  // own: waits as begin_write does for another writer (Busy); ReadOnly for
  // a store opened read-only. InvalidArgument while a write session is open.
  [[nodiscard]] std::expected<void, StoreError> set_meta(
      std::string_view name, std::string_view value,
      std::chrono::milliseconds wait);

  // The newest run that read the whole board or export; none before the
  // first. Cheap however many partial runs followed it.
  [[nodiscard]] std::expected<std::optional<RunRecord>, StoreError>
  last_whole_run();
  // The id of the newest committed run; 0 before the first.
  [[nodiscard]] std::expected<std::int64_t, StoreError> last_run_id();
  // Runs after `after_run` (0: all), oldest first.
  [[nodiscard]] std::expected<std::vector<RunRecord>, StoreError> runs(
      std::int64_t after_run = 0);
  // The changes of the runs after `after_run`, in the order they were made.
  [[nodiscard]] std::expected<std::vector<Change>, StoreError> changes_since(
      std::int64_t after_run);
  // The changes of the runs that ended at or after `since`, in order.
  [[nodiscard]] std::expected<std::vector<Change>, StoreError> changes_since(
      Time since);
  // Every version of one key, oldest first; none for a key never held.
  [[nodiscard]] std::expected<std::vector<Version>, StoreError> versions(
      std::string_view key);

  // The keys the store ever held that `key` names: `key` alone when it was
  // held, else every key equal to it ignoring ASCII case (GitHub's user
  // names ignore it), sorted by bytes; none when no key matches.
  [[nodiscard]] std::expected<std::vector<std::string>, StoreError> match_keys(
      std::string_view key);
  // The edits `query` selects, in the order the runs made them: by run, then
  // by key, each key's watched fields before its others.
  [[nodiscard]] std::expected<std::vector<Edit>, StoreError> edits(
      const HistoryQuery& query = {});
  // The changes `query` selects, in the order they were made; a field keeps
  // only the changed keys' rows that name it.
  [[nodiscard]] std::expected<std::vector<Change>, StoreError> changes(
      const HistoryQuery& query = {});
  // Every version of one key with the times its runs ended, oldest first;
  // none for a key never held.
  [[nodiscard]] std::expected<std::vector<DatedVersion>, StoreError>
  dated_versions(std::string_view key);

  // Copies everything `source` holds (its runs, versions, changes, edits,
  // item times, meta values and current records with their ids and order)
  // into this store, which must hold no run yet (InvalidArgument), in one
  // transaction under the write lock (waiting at most `wait`: Busy), so
  // that history and export read the same from both; works across engines.
  // `source` is read as one committed state.
  [[nodiscard]] std::expected<void, StoreError> copy_from(
      Store& source, std::chrono::milliseconds wait);

  // Removes a PostgreSQL store that holds no run yet (a first run that
  // failed): its schema and tables, under the write lock (waiting at most
  // `wait`: Busy). InvalidArgument when it holds a run; for a file store,
  // which goes with its file, it does nothing.
  [[nodiscard]] std::expected<void, StoreError> drop_if_empty(
      std::chrono::milliseconds wait);

  // Removes every version, change and edit of `key` (exactly; see
  // match_keys) in one transaction, and then leaves none of them in the
  // store's files: the freed bytes overwritten, the file rebuilt (VACUUM,
  // a rewrite of the whole store) and the WAL checkpointed and emptied.
  // InvalidArgument while `key` is a current recipient (a run must remove
  // it first, else the next run would keep it again) or during a write
  // session; Busy when another connection's read kept the WAL from being
  // emptied: what was removed stays removed, and forgetting again finishes
  // the files. Waits at most OpenOptions::wait for other writers. On
  // PostgreSQL the one transaction alone: the deleted rows' bytes stay in
  // the database's files until VACUUM reuses them, and in its WAL.
  [[nodiscard]] std::expected<Forgotten, StoreError> forget(
      std::string_view key);

 private:
  friend class WriteSession;
  explicit Store(std::unique_ptr<detail::Engine> engine);
  std::unique_ptr<detail::Engine> engine_;
};

// A write in progress: holds the write lock and the transaction of one run.
// Rolls back unless committed. Lives no longer than its Store, on its
// Store's thread; the Store reads nothing while it is open.
class WriteSession {
 public:
  WriteSession(WriteSession&&) noexcept;
  WriteSession& operator=(WriteSession&&) = delete;
  ~WriteSession();

  // True when another run committed after the state handed to begin_write;
  // base() then is the state as the store holds it now.
  [[nodiscard]] bool moved() const { return moved_; }
  [[nodiscard]] const StoreState& base() const;
  // The index of base(), for a session begun with begin_kept_write; empty
  // for one begun with begin_write.
  [[nodiscard]] const StateIndex& index() const;

  // When GitHub last updated each of `item_ids`, as the store holds it, in
  // their order; nullopt for an item never recorded. Read under the lock,
  // so it holds until commit. InvalidArgument once the session has ended.
  [[nodiscard]] std::expected<std::vector<std::optional<std::string>>,
                              StoreError>
  item_times(std::span<const std::string> item_ids);

  // Applies a run that read the whole board: `current` becomes the current
  // recipients. `changes` must be computed against base(), else Stale.
  // Returns the run as it will be committed. Once per session.
  // With `times` given, they become the item times the store holds: those
  // that differ are written, those of items not named are dropped. Without,
  // the held times stay as they are.
  [[nodiscard]] std::expected<RunRecord, StoreError> apply_whole(
      const RunInfo& run, std::span<const Recipient> current,
      const RunChanges& changes, std::span<const ItemTime> times = {});

  // Applies a run that read some items by id; see merge_partial. `changes`
  // are those of merge_partial(base().recipients, ...) against base().
  // In a session begun with begin_kept_write it costs what the run names
  // and writes, not the count of records held, and leaves the same records,
  // order, versions, changes and times; only where an item not named holds
  // two records of one key that the run moves may their ids differ (kept,
  // where the whole comparison would trade them and rewrite the order).
  // Each of `times` replaces the held time of its item; every other held
  // time stays, also that of an item named as gone, so that a delivery
  // that brings the item back is still weighed against it.
  [[nodiscard]] std::expected<RunRecord, StoreError> apply_partial(
      const RunInfo& run, std::span<const std::string> item_ids,
      std::span<const Recipient> records, const RunChanges& changes,
      std::span<const ItemTime> times = {});

  // Instead of a run, when a read by id changed no record: each of `times`
  // replaces the held time of its item, and no run is recorded. Once per
  // session, as the applies are.
  [[nodiscard]] std::expected<void, StoreError> apply_item_times(
      std::span<const ItemTime> times);

  // Makes the applied run durable and lets the lock go. On failure nothing
  // was committed and the lock is let go as well; a kept state and index
  // are then as they were.
  [[nodiscard]] std::expected<void, StoreError> commit();

 private:
  friend class Store;
  WriteSession(detail::Engine& engine, const StoreState& base, bool moved,
               StoreState fresh);

  // Marks the run applied; InvalidArgument once applied or ended, Stale for
  // changes of another run.
  [[nodiscard]] std::expected<void, StoreError> start_apply(
      const RunChanges& changes);
  // `written`, after ending the session when it failed, so that a commit
  // cannot keep half of it.
  [[nodiscard]] std::expected<RunRecord, StoreError> ended_if_failed(
      std::expected<RunRecord, StoreError> written);
  [[nodiscard]] std::expected<RunRecord, StoreError> write(
      const RunInfo& run, RunScope scope, std::int64_t items_read,
      std::span<const Recipient> after, const RunChanges& changes,
      std::span<const ItemTime> times);
  [[nodiscard]] std::expected<RunRecord, StoreError> write_partial(
      const RunInfo& run, std::span<const std::string> item_ids,
      std::span<const Recipient> records, const RunChanges& changes,
      std::span<const ItemTime> times);
  // After a commit: the kept state and index as the commit left them.
  void keep_committed();

  detail::Engine* engine_ = nullptr;
  const StoreState* base_ = nullptr;
  StoreState fresh_{};          // the state read under the lock when moved
  StoreState* kept_ = nullptr;  // begin_kept_write: the caller's state
  StateIndex* kept_index_ = nullptr;  // and its index
  StateIndex fresh_index_{};          // the index of fresh_, when kept
  // What a kept session's partial run changes, for its commit to apply.
  std::unique_ptr<detail::PartialEdit> edit_;
  bool moved_ = false;
  bool applied_ = false;
  bool times_only_ = false;   // apply_item_times: no run to keep
  bool open_ = true;          // the transaction is still open
  bool handed_over_ = false;  // a kept state holds what the commit left
};

}  // namespace service::sync::recipient_store
