// SQLite's writer of one run, over the connection of its write session and
// inside its open transaction: single statements, and the history's
// versions, changes and edits queued and written ROW_BATCH rows a
// statement. Used on the session's thread. Private to the store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store::detail {

class Writer final : public RunWriter {
 public:
  // Borrows `c` for its life; writes the rows of run `run`.
  Writer(StoreConnection& c, std::int64_t run)
      : RunWriter(run), c_(c), run_(run) {}

  std::expected<void, StoreError> update_record(const Recipient& record,
                                                std::int64_t id) override;
  std::expected<std::int64_t, StoreError> insert_record(
      const Recipient& record) override;
  std::expected<void, StoreError> delete_record(std::int64_t id) override;
  std::expected<void, StoreError> write_order(
      std::span<const std::int64_t> ids) override;
  std::expected<std::vector<char>, StoreError> known_before(
      std::span<const std::string> keys) override;
  std::expected<void, StoreError> replace_item_times(
      std::span<const ItemTime> times) override;
  std::expected<void, StoreError> update_item_times(
      std::span<const ItemTime> times) override;
  std::expected<void, StoreError> insert_run(const RunRecord& run) override;

  // Binds with `bind`, runs and resets one statement.
  template <typename Bind>
  std::expected<void, StoreError> step(Sql which, const Bind& bind,
                                       std::string_view doing) {
    auto s = c_.statement(which);
    if (!s) return std::unexpected(std::move(s.error()));
    bind(**s);
    if (auto done = (*s)->run(); !done) {
      return std::unexpected(c_.error(done.error(), doing));
    }
    return {};
  }

  // Whether the statement bound with `bind` gives a row whose first column
  // is not 0.
  template <typename Bind>
  std::expected<bool, StoreError> query_flag(Sql which, const Bind& bind) {
    auto s = c_.statement(which);
    if (!s) return std::unexpected(std::move(s.error()));
    bind(**s);
    auto row = (*s)->step();
    if (!row) return std::unexpected(c_.error(row.error(), "read versions"));
    const bool flag = *row && (*s)->integer(0) != 0;
    (*s)->reset();
    return flag;
  }

  // Queues a change, or the version that begins with this run for `key`
  // (`now` its last record, or null when the key is gone). They go in
  // ROW_BATCH rows a statement, so that a statement's own cost is shared
  // by many rows; the texts are bound in place, so they must last until
  // flush.
  std::expected<void, StoreError> change(std::string_view key, ChangeKind kind,
                                         const FieldChange* field) override {
    changes_.push_back({.key = key, .kind = kind, .field = field});
    if (changes_.size() < ROW_BATCH) return {};
    return flush_changes();
  }
  std::expected<void, StoreError> queue_version(std::string_view key,
                                                const Recipient* now) override {
    versions_.push_back({.key = key, .now = now});
    if (versions_.size() < ROW_BATCH) return {};
    return flush_versions();
  }

  // Queues an edit of `key`: its field `field` from `old_value` to
  // `new_value`, texts borrowed until flush as above.
  std::expected<void, StoreError> edit(
      std::string_view key, std::string_view field, bool watched,
      const std::optional<std::string>& old_value,
      const std::optional<std::string>& new_value) override {
    edits_.push_back({.key = key,
                      .field = field,
                      .watched = watched,
                      .old_value = &old_value,
                      .new_value = &new_value});
    if (edits_.size() < ROW_BATCH) return {};
    return flush_edits();
  }

  // Writes what is queued, in the order it came.
  std::expected<void, StoreError> flush() override {
    if (auto done = flush_versions(); !done) return done;
    if (auto done = flush_changes(); !done) return done;
    return flush_edits();
  }

  // The id of the row the last insert added.
  [[nodiscard]] std::int64_t last_id() const;

 private:
  struct PendingChange {
    std::string_view key;
    ChangeKind kind;
    const FieldChange* field;
  };
  struct PendingVersion {
    std::string_view key;
    const Recipient* now;
  };
  struct PendingEdit {
    std::string_view key;
    std::string_view field;
    bool watched;
    const std::optional<std::string>* old_value;
    const std::optional<std::string>* new_value;
  };

  // Writes `rows` with `batch` when they are ROW_BATCH, else one by one
  // with `one`; `bind` binds a row from the parameter it is given on, and
  // a row takes `width` parameters.
  template <typename Row, typename Bind>
  std::expected<void, StoreError> write_rows(Sql one, Sql batch, int width,
                                             std::vector<Row>& rows,
                                             const Bind& bind,
                                             std::string_view doing) {
    std::expected<void, StoreError> done;
    if (rows.size() == ROW_BATCH) {
      done = step(
          batch,
          [&](Statement& s) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
              bind(s, static_cast<int>(i) * width + 1, rows[i]);
            }
          },
          doing);
    } else {
      for (const Row& row : rows) {
        done = step(
            one, [&](Statement& s) { bind(s, 1, row); }, doing);
        if (!done) break;
      }
    }
    rows.clear();
    return done;
  }

  std::expected<void, StoreError> flush_changes();
  std::expected<void, StoreError> flush_versions();
  std::expected<void, StoreError> flush_edits();

  StoreConnection& c_;
  std::int64_t run_;
  std::vector<PendingChange> changes_{};
  std::vector<PendingVersion> versions_{};
  std::vector<PendingEdit> edits_{};
};

}  // namespace service::sync::recipient_store::detail
