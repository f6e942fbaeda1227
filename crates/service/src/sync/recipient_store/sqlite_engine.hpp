// The SQLite engine: a store in one file (WAL mode), over the connection of
// connection.hpp; its operations live beside the SQL they run (queries,
// history, forget, backup, integrity, read_state). Private to the store.
#pragma once

#include <memory>
#include <string>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/store.hpp"

namespace service::sync::recipient_store::detail {

// The engine has no state besides its connection, which also carries the transaction, so one
// engine can hold one transaction at a time. A write goes through `begin_write`, then `writer`,
// then `commit` or `roll_back`.
class SqliteEngine final : public Engine {
 public:
  // Takes ownership of the connection, which must not be null: the methods dereference it without
  // a check.
  explicit SqliteEngine(std::unique_ptr<StoreConnection> connection)
      : connection_(std::move(connection)) {}

  // Opens the store in the file `path` (see Store::open).
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, StoreError> open(
      const std::string& path, const OpenOptions& options);

  [[nodiscard]] const std::string& shown() const override {
    return connection_->path;
  }
  [[nodiscard]] StoreEngine kind() const override {
    return StoreEngine::Sqlite;
  }
  [[nodiscard]] bool read_only() const override;
  [[nodiscard]] bool in_transaction() const override {
    return connection_->in_transaction();
  }

  std::expected<void, StoreError> check_integrity() override;
  std::expected<void, StoreError> backup_to(std::string_view target) override;
  std::expected<StoreState, StoreError> read_state() override {
    return connection_->read_state();
  }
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
  // Does nothing and reports success, so a caller cannot take the result to mean that the store's
  // file is gone. The wait is ignored.
  std::expected<void, StoreError> drop_if_empty(
      std::chrono::milliseconds) override {
    return {};
  }
  // Fills only the versions, item times, meta and next record id. `load` also reads the runs,
  // state, changes and edits of the dump, so whoever makes a copy must fill those by other reads,
  // best within the same `in_one_read`.
  std::expected<void, StoreError> dump_rest(StoreDump& dump) override;
  std::expected<void, StoreError> load(const StoreDump& dump) override;
  // `read` is called once, and not at all if the transaction cannot begin; its error is passed on
  // unchanged.
  std::expected<void, StoreError> in_one_read(
      const std::function<std::expected<void, StoreError>()>& read) override;

  // Gives the last run's number, from which a caller can choose the number it passes to `writer`.
  std::expected<std::int64_t, StoreError> begin_write(
      std::chrono::milliseconds wait) override;
  std::expected<StoreState, StoreError> read_state_open() override {
    return connection_->read_state_open();
  }
  std::unique_ptr<RunWriter> writer(std::int64_t run) override;
  std::expected<void, StoreError> commit() override;
  void roll_back() override { connection_->roll_back(); }

  // Lends the connection without giving it up; the reference is good only while the engine lives.
  [[nodiscard]] StoreConnection& connection() { return *connection_; }

 private:
  // Held by pointer, so the connection keeps its address for the writers that refer to it.
  std::unique_ptr<StoreConnection> connection_;
};

}  // namespace service::sync::recipient_store::detail
