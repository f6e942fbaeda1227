// The write session: the write lock and transaction of one run, the run
// applied through the record and run writers, and a kept state brought
// forward at commit.
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/item_times.hpp"
#include "sync/recipient_store/partial_edit.hpp"
#include "sync/recipient_store/record_writes.hpp"
#include "sync/recipient_store/run_rows.hpp"
#include "sync/recipient_store/store.hpp"
#include "sync/recipient_store/writer.hpp"

namespace service::sync::recipient_store {

using detail::Sql;
using detail::StoreConnection;

std::expected<WriteSession, StoreError> Store::begin_write(
    const StoreState& base, std::chrono::milliseconds wait) {
  StoreConnection& c = *connection_;
  if (auto writable = c.may_write("a write session is already open");
      !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  if (base.record_ids.size() != base.recipients.size()) {
    return std::unexpected(
        c.error(StoreErrorKind::InvalidArgument,
                "the state handed in was not read from a store"));
  }
  c.set_wait(wait);
  auto begun = c.run(Sql::BeginImmediate);
  c.set_wait(c.read_wait);
  if (!begun) return std::unexpected(std::move(begun.error()));
  auto max_run = c.statement(Sql::MaxRun);
  if (!max_run) {
    c.roll_back();
    return std::unexpected(std::move(max_run.error()));
  }
  auto row = (*max_run)->step();
  if (!row) {
    StoreError failed = c.error(row.error(), "read the runs");
    c.roll_back();
    return std::unexpected(std::move(failed));
  }
  const std::int64_t last_run = (*max_run)->integer(0);
  (*max_run)->reset();
  if (last_run == base.last_run) {
    return WriteSession(c, base, false, {});
  }
  auto fresh = c.read_state_open();
  if (!fresh) {
    c.roll_back();
    return std::unexpected(std::move(fresh.error()));
  }
  return WriteSession(c, base, true, std::move(*fresh));
}

std::expected<WriteSession, StoreError> Store::begin_kept_write(
    StoreState& base, StateIndex& index, std::chrono::milliseconds wait) {
  if (index.last_run != base.last_run ||
      index.records != base.recipients.size()) {
    index = index_state(base);
  }
  auto session = begin_write(base, wait);
  if (!session) return session;
  session->kept_ = &base;
  session->kept_index_ = &index;
  if (session->moved_) session->fresh_index_ = index_state(session->fresh_);
  return session;
}

WriteSession::WriteSession(detail::StoreConnection& connection,
                           const StoreState& base, bool moved, StoreState fresh)
    : connection_(&connection),
      base_(&base),
      fresh_(std::move(fresh)),
      moved_(moved) {}

WriteSession::WriteSession(WriteSession&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      base_(other.base_),
      fresh_(std::move(other.fresh_)),
      kept_(other.kept_),
      kept_index_(other.kept_index_),
      fresh_index_(std::move(other.fresh_index_)),
      edit_(std::move(other.edit_)),
      moved_(other.moved_),
      applied_(other.applied_),
      open_(std::exchange(other.open_, false)),
      handed_over_(other.handed_over_) {}

WriteSession::~WriteSession() {
  if (open_ && connection_ != nullptr) connection_->roll_back();
}

const StoreState& WriteSession::base() const {
  return moved_ && !handed_over_ ? fresh_ : *base_;
}

const StateIndex& WriteSession::index() const {
  static const StateIndex none;
  if (kept_index_ == nullptr) return none;
  return moved_ && !handed_over_ ? fresh_index_ : *kept_index_;
}

std::expected<std::vector<std::optional<std::string>>, StoreError>
WriteSession::item_times(std::span<const std::string> item_ids) {
  if (connection_ == nullptr || !open_) {
    return std::unexpected(StoreError{
        .kind = StoreErrorKind::InvalidArgument,
        .message = (connection_ != nullptr ? connection_->path + ": " : "") +
                   "the write session has already ended"});
  }
  return read_item_times(*connection_, item_ids);
}

std::expected<RunRecord, StoreError> WriteSession::apply_whole(
    const RunInfo& run, std::span<const Recipient> current,
    const RunChanges& changes, std::span<const ItemTime> times) {
  if (auto ready = start_apply(changes); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  return ended_if_failed(write(run, RunScope::Whole,
                               static_cast<std::int64_t>(current.size()),
                               current, changes, times));
}

std::expected<RunRecord, StoreError> WriteSession::apply_partial(
    const RunInfo& run, std::span<const std::string> item_ids,
    std::span<const Recipient> records, const RunChanges& changes,
    std::span<const ItemTime> times) {
  if (auto ready = start_apply(changes); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  if (kept_ != nullptr) {
    return ended_if_failed(
        write_partial(run, item_ids, records, changes, times));
  }
  const std::vector<Recipient> after =
      merge_partial(base().recipients, item_ids, records);
  return ended_if_failed(write(run, RunScope::Partial,
                               static_cast<std::int64_t>(item_ids.size()),
                               after, changes, times));
}

std::expected<void, StoreError> WriteSession::apply_item_times(
    std::span<const ItemTime> times) {
  RunChanges none;
  if (connection_ != nullptr && base_ != nullptr) {
    none.base_run = base().last_run;
  }
  if (auto ready = start_apply(none); !ready) return ready;
  times_only_ = true;
  detail::Writer writer(*connection_, base().last_run + 1);
  if (auto done = detail::update_item_times(writer, times); !done) {
    connection_->roll_back();
    open_ = false;
    return done;
  }
  return {};
}

std::expected<void, StoreError> WriteSession::start_apply(
    const RunChanges& changes) {
  if (connection_ == nullptr || !open_ || applied_) {
    const std::string what = "a write session applies one run, before commit";
    return std::unexpected(
        connection_ != nullptr
            ? connection_->error(StoreErrorKind::InvalidArgument, what)
            : StoreError{.kind = StoreErrorKind::InvalidArgument,
                         .message = what});
  }
  const StoreState& before = base();
  if (changes.base_run != before.last_run) {
    return std::unexpected(connection_->error(
        StoreErrorKind::Stale,
        "the changes were computed against run " +
            std::to_string(changes.base_run) + ", but the store is at run " +
            std::to_string(before.last_run) + "; compute them again"));
  }
  applied_ = true;
  return {};
}

std::expected<RunRecord, StoreError> WriteSession::ended_if_failed(
    std::expected<RunRecord, StoreError> written) {
  if (!written) {
    // What was written is undone now, so that a commit cannot keep half.
    connection_->roll_back();
    open_ = false;
    edit_.reset();
  }
  return written;
}

std::expected<RunRecord, StoreError> WriteSession::write(
    const RunInfo& info, RunScope scope, std::int64_t items_read,
    std::span<const Recipient> after, const RunChanges& changes,
    std::span<const ItemTime> times) {
  StoreConnection& c = *connection_;
  const StoreState& before = base();
  detail::Writer writer(c, before.last_run + 1);
  if (auto done = detail::write_records(writer, before, after); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return detail::finish_run(c, writer, info, scope, items_read, before.last_run,
                            static_cast<std::int64_t>(after.size()), changes,
                            times);
}

std::expected<RunRecord, StoreError> WriteSession::write_partial(
    const RunInfo& info, std::span<const std::string> item_ids,
    std::span<const Recipient> records, const RunChanges& changes,
    std::span<const ItemTime> times) {
  StoreConnection& c = *connection_;
  const StoreState& before = base();
  const StateIndex& held_index = index();
  detail::Writer writer(c, before.last_run + 1);
  detail::PartialLayout layout =
      detail::lay_out_partial(before, held_index, item_ids, records);
  if (auto done =
          detail::write_partial_records(writer, before, held_index, layout);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The versions queued borrow the edit's records until this flushes them.
  auto run = detail::finish_run(
      c, writer, info, RunScope::Partial,
      static_cast<std::int64_t>(item_ids.size()), before.last_run,
      static_cast<std::int64_t>(layout.size_after), changes, times);
  if (!run) return run;
  edit_ = std::make_unique<detail::PartialEdit>(std::move(layout.edit));
  return run;
}

std::expected<void, StoreError> WriteSession::commit() {
  if (connection_ == nullptr || !open_) {
    return std::unexpected(StoreError{
        .kind = StoreErrorKind::InvalidArgument,
        .message = (connection_ != nullptr ? connection_->path + ": " : "") +
                   "the write session has already ended"});
  }
  open_ = false;
  auto done = connection_->run(Sql::Commit);
  if (!done) {
    connection_->roll_back();
    return done;
  }
  keep_committed();
  return done;
}

void WriteSession::keep_committed() {
  if (kept_ == nullptr || !applied_ || times_only_) return;
  // The run just committed followed the state the session held.
  const std::int64_t run = base().last_run + 1;
  if (edit_ == nullptr) {
    // A whole run: read back, since its records are the caller's to keep.
    auto state = connection_->read_state();
    if (!state) return;
    *kept_ = std::move(*state);
    *kept_index_ = index_state(*kept_);
  } else if (moved_) {
    detail::apply_edit(fresh_, fresh_index_, *edit_, run);
    *kept_ = std::move(fresh_);
    *kept_index_ = std::move(fresh_index_);
  } else {
    detail::apply_edit(*kept_, *kept_index_, *edit_, run);
  }
  edit_.reset();
  base_ = kept_;
  handed_over_ = true;
}

}  // namespace service::sync::recipient_store
