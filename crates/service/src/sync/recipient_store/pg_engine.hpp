// The PostgreSQL engine: a store in one schema of a database, over the
// libpq layer of postgres.hpp; its SQL is in pg_sql.cpp. Private to the
// store.
//
// Every connection sets synchronous_commit = on (a commit that returned is
// on the server's disk, whatever its default), a statement_timeout, and a
// search_path of the store's schema alone. The write lock is a transaction
// advisory lock keyed by the schema, taken under lock_timeout once the
// run's rows are read; readers never wait for it (READ COMMITTED reads of
// one snapshot: REPEATABLE READ for reads that span statements).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/postgres.hpp"
#include "sync/recipient_store/store.hpp"

namespace service::sync::recipient_store::detail {

// Whether `name` may name a store's schema (see OpenOptions::schema).
[[nodiscard]] bool valid_schema_name(std::string_view name);

class PgEngine final : public Engine {
 public:
  // Connects to the database `address` names and opens (or makes, with
  // options.create) the store in options.schema.
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, StoreError> open(
      const StoreAddress& address, const OpenOptions& options);

  PgEngine(PgConnection db, std::string shown, std::string schema,
           const OpenOptions& options);

  [[nodiscard]] const std::string& shown() const override { return shown_; }
  [[nodiscard]] StoreEngine kind() const override {
    return StoreEngine::Postgres;
  }
  [[nodiscard]] bool read_only() const override { return read_only_; }
  [[nodiscard]] bool in_transaction() const override { return writing_; }

  std::expected<void, StoreError> check_integrity() override;
  std::expected<void, StoreError> backup_to(std::string_view target) override;
  std::expected<StoreState, StoreError> read_state() override;
  std::expected<std::vector<std::optional<std::string>>, StoreError> item_times(
      std::span<const std::string> item_ids) override;
  std::expected<std::optional<std::string>, StoreError> meta(
      std::string_view name) override;
  std::expected<void, StoreError> set_meta(
      std::string_view name, std::string_view value,
      std::chrono::milliseconds wait) override;
  std::expected<std::optional<RunRecord>, StoreError> last_whole_run() override;
  std::expected<std::int64_t, StoreError> last_run_id() override;
  std::expected<std::vector<RunRecord>, StoreError> runs(
      std::int64_t after_run) override;
  std::expected<std::vector<Change>, StoreError> changes_since(
      std::int64_t after_run) override;
  std::expected<std::vector<Change>, StoreError> changes_since(
      Time since) override;
  std::expected<std::vector<Version>, StoreError> versions(
      std::string_view key) override;
  std::expected<std::vector<std::string>, StoreError> match_keys(
      std::string_view key) override;
  std::expected<std::vector<Edit>, StoreError> edits(
      const HistoryQuery& query) override;
  std::expected<std::vector<Change>, StoreError> changes(
      const HistoryQuery& query) override;
  std::expected<std::vector<DatedVersion>, StoreError> dated_versions(
      std::string_view key) override;
  std::expected<Forgotten, StoreError> forget(std::string_view key) override;
  std::expected<void, StoreError> drop_if_empty(
      std::chrono::milliseconds wait) override;
  std::expected<void, StoreError> dump_rest(StoreDump& dump) override;
  std::expected<void, StoreError> load(const StoreDump& dump) override;
  std::expected<void, StoreError> in_one_read(
      const std::function<std::expected<void, StoreError>()>& read) override;

  std::expected<std::int64_t, StoreError> begin_write(
      std::chrono::milliseconds wait) override;
  std::expected<StoreState, StoreError> read_state_open() override;
  std::unique_ptr<RunWriter> writer(std::int64_t run) override;
  std::expected<void, StoreError> commit() override;
  void roll_back() override;

  // For the writer and the queries: the connection, a prepared statement
  // run with `params`, and the StoreError of a failure.
  [[nodiscard]] PgConnection& db() { return db_; }
  [[nodiscard]] std::expected<PgRows, StoreError> run(const char* name,
                                                      const PgParams& params,
                                                      std::string_view doing);
  [[nodiscard]] StoreError error(const PgFailure& failure,
                                 std::string_view doing) const;
  using Engine::error;

 private:
  // Runs `body` in a transaction of its own (REPEATABLE READ, read only),
  // so that a read of several statements sees one committed state.
  template <typename T, typename Body>
  std::expected<T, StoreError> reading(const Body& body);
  // Runs `body` in a write transaction that holds the write lock, waiting
  // at most `wait` for it; commits when `body` succeeds.
  template <typename T, typename Body>
  std::expected<T, StoreError> writing(std::chrono::milliseconds wait,
                                       const Body& body);
  [[nodiscard]] std::expected<void, StoreError> lock(
      std::chrono::milliseconds wait);
  // Fenced when the store is fenced (Store::fence_writes) and another
  // server took the worker's lease over; last before each COMMIT of a write.
  [[nodiscard]] std::expected<void, StoreError> check_fence();
  // In a fenced store's write transaction: the server ends it when its
  // session sits idle in it longer than a lease's term.
  [[nodiscard]] std::expected<void, StoreError> bound_stall();

  PgConnection db_;
  std::string shown_;
  std::string schema_;
  std::int64_t lock_key_ = 0;  // the advisory lock's key, of the schema
  bool read_only_ = false;
  bool writing_ = false;  // a write session's transaction is open
  std::chrono::milliseconds wait_{};
};

}  // namespace service::sync::recipient_store::detail
