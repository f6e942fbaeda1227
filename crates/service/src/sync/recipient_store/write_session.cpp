// The write session: the write lock and transaction of one run, the run
// applied through the record and run writers, and a kept state brought
// forward at commit.
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/partial_edit.hpp"
#include "sync/recipient_store/record_writes.hpp"
#include "sync/recipient_store/run_rows.hpp"
#include "sync/recipient_store/store.hpp"

namespace service::sync::recipient_store {

// The session keeps the address of `base`, not a copy, so the caller must keep that state alive
// and in place for as long as the session is used. The three checks come before the engine's write
// begins and so have nothing to undo.
std::expected<WriteSession, StoreError> Store::begin_write(
    const StoreState& base, std::chrono::milliseconds wait) {
  detail::Engine& e = *engine_;
  if (e.in_transaction()) {
    return std::unexpected(e.error(StoreErrorKind::InvalidArgument,
                                   "a write session is already open"));
  }
  if (e.read_only()) {
    return std::unexpected(
        e.error(StoreErrorKind::ReadOnly, "the store was opened read-only"));
  }
  // Ids and recipients are parallel lists; a state assembled without its ids cannot tell which
  // rows to update.
  if (base.record_ids.size() != base.recipients.size()) {
    return std::unexpected(
        e.error(StoreErrorKind::InvalidArgument,
                "the state handed in was not read from a store"));
  }
  // The last run is read with the write already begun, so the comparison below holds until this
  // session ends. With `base` at run 7 and the store at 7 the caller's state serves as it is; with
  // the store at 9 the state is read again, and changes must be computed against run 9.
  auto last_run = e.begin_write(wait);
  if (!last_run) return std::unexpected(std::move(last_run.error()));
  if (*last_run == base.last_run) {
    return WriteSession(e, base, false, {});
  }
  auto fresh = e.read_state_open();
  // No session exists yet whose destructor would roll back.
  if (!fresh) {
    e.roll_back();
    return std::unexpected(std::move(fresh.error()));
  }
  return WriteSession(e, base, true, std::move(*fresh));
}

// Like begin_write, but a successful commit also brings `base` and `index` forward, so both must
// outlive the session.
std::expected<WriteSession, StoreError> Store::begin_kept_write(
    StoreState& base, StateIndex& index, std::chrono::milliseconds wait) {
  // The run and the number of records tell whether the index belongs to this state. A default
  // index handed in with a filled state is built here.
  if (index.last_run != base.last_run ||
      index.records != base.recipients.size()) {
    index = index_state(base);
  }
  auto session = begin_write(base, wait);
  if (!session) return session;
  session->kept_ = &base;
  session->kept_index_ = &index;
  // When the store has moved on, the caller's index describes the wrong state, and a partial run
  // looks records up in the index of the one it follows.
  if (session->moved_) session->fresh_index_ = index_state(session->fresh_);
  return session;
}

WriteSession::WriteSession(detail::Engine& engine, const StoreState& base,
                           bool moved, StoreState fresh)
    : engine_(&engine), base_(&base), fresh_(std::move(fresh)), moved_(moved) {}

// The source loses its engine and its open flag, so that its destructor does not roll back the
// transaction this session now owns. `base_` can be copied because it points at the caller's
// state, never into the session.
WriteSession::WriteSession(WriteSession&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)),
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
  // Covers a session dropped without a commit. A commit or a failed apply has already cleared
  // `open_`.
  if (open_ && engine_ != nullptr) engine_->roll_back();
}

const StoreState& WriteSession::base() const {
  // Once keep_committed has handed the fresh state over, `fresh_` has been moved from, and `base_`
  // points at the kept state instead.
  return moved_ && !handed_over_ ? fresh_ : *base_;
}

const StateIndex& WriteSession::index() const {
  static const StateIndex none;
  // Sessions from plain begin_write have no index. They get this empty one, which says nothing
  // about their base.
  if (kept_index_ == nullptr) return none;
  return moved_ && !handed_over_ ? fresh_index_ : *kept_index_;
}

std::expected<std::vector<std::optional<std::string>>, StoreError>
WriteSession::item_times(std::span<const std::string> item_ids) {
  if (engine_ == nullptr || !open_) {
    return std::unexpected(StoreError{
        .kind = StoreErrorKind::InvalidArgument,
        .message = (engine_ != nullptr ? engine_->shown() + ": " : "") +
                   "the write session has already ended"});
  }
  return engine_->item_times(item_ids);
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
  // With an index at hand only the edit is laid out and written. Without one, the partial result
  // is first merged into the full list and goes the way of a whole run, though still recorded as
  // partial with the number of item ids read.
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
  if (engine_ != nullptr && base_ != nullptr) {
    // Takes the session's own run, so the staleness check in start_apply always passes here; what
    // remains is the check that the session is open and unused.
    none.base_run = base().last_run;
  }
  if (auto ready = start_apply(none); !ready) return ready;
  // No run is recorded, so keep_committed must not advance the kept state to a run that does not
  // exist.
  times_only_ = true;
  if (auto refused = detail::refuse_nul(*engine_, {}, times, nullptr);
      !refused) {
    engine_->roll_back();
    open_ = false;
    return refused;
  }
  const auto writer = engine_->writer(base().last_run + 1);
  if (auto done = writer->update_item_times(times); !done) {
    engine_->roll_back();
    open_ = false;
    return done;
  }
  return {};
}

// Stale changes are refused without ending the session: `applied_` is set only after both checks.
// If the session found the store at run 9, changes computed against 7 fail, and the caller can
// compute them again from base() and apply once more under the same lock.
std::expected<void, StoreError> WriteSession::start_apply(
    const RunChanges& changes) {
  if (engine_ == nullptr || !open_ || applied_) {
    const std::string what = "a write session applies one run, before commit";
    return std::unexpected(
        engine_ != nullptr
            ? engine_->error(StoreErrorKind::InvalidArgument, what)
            : StoreError{.kind = StoreErrorKind::InvalidArgument,
                         .message = what});
  }
  const StoreState& before = base();
  if (changes.base_run != before.last_run) {
    return std::unexpected(engine_->error(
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
    engine_->roll_back();
    // Also makes commit refuse and keeps the destructor from rolling back a second time.
    open_ = false;
    edit_.reset();
  }
  return written;
}

std::expected<RunRecord, StoreError> WriteSession::write(
    const RunInfo& info, RunScope scope, std::int64_t items_read,
    std::span<const Recipient> after, const RunChanges& changes,
    std::span<const ItemTime> times) {
  const StoreState& before = base();
  if (auto refused = detail::refuse_nul(*engine_, after, times, &info);
      !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  const auto writer = engine_->writer(before.last_run + 1);
  if (auto done = detail::write_records(*writer, before, after); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return detail::finish_run(*writer, info, scope, items_read, before.last_run,
                            static_cast<std::int64_t>(after.size()), changes,
                            times);
}

std::expected<RunRecord, StoreError> WriteSession::write_partial(
    const RunInfo& info, std::span<const std::string> item_ids,
    std::span<const Recipient> records, const RunChanges& changes,
    std::span<const ItemTime> times) {
  const StoreState& before = base();
  const StateIndex& held_index = index();
  if (auto refused = detail::refuse_nul(*engine_, records, times, &info);
      !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  const auto writer = engine_->writer(before.last_run + 1);
  // The layout is made against the same state and index that the commit later edits, so its
  // positions fit only that pair.
  detail::PartialLayout layout =
      detail::lay_out_partial(before, held_index, item_ids, records);
  if (auto done =
          detail::write_partial_records(*writer, before, held_index, layout);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The versions queued borrow the edit's records until this flushes them.
  auto run = detail::finish_run(
      *writer, info, RunScope::Partial,
      static_cast<std::int64_t>(item_ids.size()), before.last_run,
      static_cast<std::int64_t>(layout.size_after), changes, times);
  if (!run) return run;
  // Held until the commit succeeds; only then does keep_committed replay it on the state in
  // memory.
  edit_ = std::make_unique<detail::PartialEdit>(std::move(layout.edit));
  return run;
}

std::expected<void, StoreError> WriteSession::commit() {
  if (engine_ == nullptr || !open_) {
    return std::unexpected(StoreError{
        .kind = StoreErrorKind::InvalidArgument,
        .message = (engine_ != nullptr ? engine_->shown() + ": " : "") +
                   "the write session has already ended"});
  }
  // Cleared before the outcome is known: a session gets one commit, and after a failure neither
  // another commit nor the destructor touches the engine again.
  open_ = false;
  auto done = engine_->commit();
  if (!done) return done;
  // Memory follows the database, so a failed commit leaves the kept state at its old run.
  keep_committed();
  return done;
}

void WriteSession::keep_committed() {
  if (kept_ == nullptr || !applied_ || times_only_) return;
  // The run just committed followed the state the session held.
  const std::int64_t run = base().last_run + 1;
  if (edit_ == nullptr) {
    // A whole run: read back, since its records are the caller's to keep.
    auto state = engine_->read_state();
    // The commit stands even when reading back fails. The kept state then stays at its old run,
    // and the next session sees the difference and reads the store afresh.
    if (!state) return;
    *kept_ = std::move(*state);
    *kept_index_ = index_state(*kept_);
  } else if (moved_) {
    // The edit was laid out on the fresh state, not on the kept one. With the kept state at 7 and
    // the store at 9, the edit turns the fresh state into run 10, which then replaces the kept
    // one.
    detail::apply_edit(fresh_, fresh_index_, *edit_, run);
    *kept_ = std::move(fresh_);
    *kept_index_ = std::move(fresh_index_);
  } else {
    detail::apply_edit(*kept_, *kept_index_, *edit_, run);
  }
  edit_.reset();
  // From here base() and index() give the kept pair, now at the committed run.
  base_ = kept_;
  handed_over_ = true;
}

}  // namespace service::sync::recipient_store
