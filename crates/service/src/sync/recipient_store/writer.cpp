// The batched rows of a run's history: how a queued version, change or edit
// binds.
#include "sync/recipient_store/writer.hpp"

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/item_times.hpp"
#include "sync/recipient_store/record_binding.hpp"

namespace service::sync::recipient_store::detail {

// SQLite keeps this value per connection, and the next insert replaces it, so it must be read
// right after the insert it belongs to.
std::int64_t Writer::last_id() const {
  return sqlite3_last_insert_rowid(c_.db.get());
}

// The row id is parameter 4, apart from those bind_current fills; a column added there shifts it.
std::expected<void, StoreError> Writer::update_record(const Recipient& record,
                                                      std::int64_t id) {
  return step(
      Sql::UpdateRecipient,
      [&](Statement& s) {
        bind_current(s, record);
        s.bind(4, id);
      },
      "update a recipient");
}

// Returns the new row's id, which is read before another insert can run on the connection.
std::expected<std::int64_t, StoreError> Writer::insert_record(
    const Recipient& record) {
  auto done = step(
      Sql::InsertRecipient, [&](Statement& s) { bind_current(s, record); },
      "add a recipient");
  if (!done) return std::unexpected(std::move(done.error()));
  return last_id();
}

std::expected<void, StoreError> Writer::delete_record(std::int64_t id) {
  return step(
      Sql::DeleteRecipient, [&](Statement& s) { s.bind(1, id); },
      "remove a recipient");
}

// The order is stored as one blob, so a change of position rewrites the whole list. The blob is a
// local that lives until the step has run.
std::expected<void, StoreError> Writer::write_order(
    std::span<const std::int64_t> ids) {
  const std::string blob = encode_order(ids);
  return step(
      Sql::UpsertOrder, [&](Statement& s) { s.bind_blob(1, blob); },
      "write the order");
}

// Asks once per key and answers by position: the result is as long as `keys`, with 1 or 0 for
// each, and a repeated key gets an entry each time. The first failed query discards the answers so
// far.
std::expected<std::vector<char>, StoreError> Writer::known_before(
    std::span<const std::string> keys) {
  std::vector<char> known;
  known.reserve(keys.size());
  for (const std::string& key : keys) {
    auto flag = query_flag(Sql::HasVersionBefore, [&](Statement& s) {
      s.bind(1, std::string_view(key));
      s.bind(2, run_);
    });
    if (!flag) return std::unexpected(std::move(flag.error()));
    known.push_back(*flag ? 1 : 0);
  }
  return known;
}

std::expected<void, StoreError> Writer::replace_item_times(
    std::span<const ItemTime> times) {
  // The qualifier is needed: unqualified, the name would find this member function and not the
  // free function.
  return detail::replace_item_times(c_, *this, times);
}

std::expected<void, StoreError> Writer::update_item_times(
    std::span<const ItemTime> times) {
  return detail::update_item_times(*this, times);
}

std::expected<void, StoreError> Writer::insert_run(const RunRecord& run) {
  return step(
      Sql::InsertRun,
      [&](Statement& s) {
        s.bind(1, run.id);
        s.bind(2, run.base_run);
        s.bind(3, std::string_view(format_time(run.started_at)));
        s.bind(4, std::string_view(format_time(run.ended_at)));
        s.bind(5, std::string_view(run.source));
        s.bind(6, std::string_view(run.scope == RunScope::Whole ? "whole"
                                                                : "partial"));
        s.bind(7, run.recipients);
        s.bind(8, run.items_read);
        s.bind(9, run.warnings);
        s.bind(10, run.new_count);
        s.bind(11, run.changed_count);
        s.bind(12, run.removed_count);
        s.bind(13, run.restored_count);
        // A count of 0 is bound as 0, while an absent count is not bound at all; SQLite reads a
        // parameter without a binding as NULL, which keeps the two apart.
        if (run.github_requests) s.bind(14, *run.github_requests);
        if (run.github_points) s.bind(15, *run.github_points);
      },
      "record the run");
}

// `first` is the number of a row's first parameter, so one binder serves both the single-row and
// the many-row statement. With `first` at 7, the key goes to 8 and the field name to 10. Offsets
// here must agree with CHANGE_WIDTH and with both statements.
std::expected<void, StoreError> Writer::flush_changes() {
  return write_rows(
      Sql::InsertChange, Sql::InsertChanges, CHANGE_WIDTH, changes_,
      [&](Statement& s, int first, const PendingChange& change) {
        s.bind(first, run_);
        // Borrowed text is not owned by the statement: what it points to must stay alive and
        // unchanged until the rows are written.
        s.bind_borrowed(first + 1, change.key);
        s.bind_borrowed(first + 2, change_kind_name(change.kind));
        // A change without a field leaves its last three parameters unbound.
        if (change.field != nullptr) {
          s.bind_borrowed(first + 3, change.field->field);
          s.bind_borrowed(first + 4, change.field->old_value);
          s.bind_borrowed(first + 5, change.field->new_value);
        }
      },
      "write a change");
}

std::expected<void, StoreError> Writer::flush_versions() {
  return write_rows(
      Sql::InsertVersion, Sql::InsertVersions, VERSION_WIDTH, versions_,
      [&](Statement& s, int first, const PendingVersion& version) {
        s.bind(first, std::string_view(version.now != nullptr ? "present"
                                                              : "removed"));
        s.bind(first + 1, run_);
        // A null `now` marks a removal. With `first` at 1, a present record binds from parameter 3
        // on, while a removed one binds only its key, at 4, and leaves the rest unbound.
        if (version.now != nullptr) {
          bind_record(s, first + 2, *version.now);
        } else {
          s.bind_borrowed(first + 3, version.key);
        }
      },
      "add a version");
}

std::expected<void, StoreError> Writer::flush_edits() {
  return write_rows(
      Sql::InsertEdit, Sql::InsertEdits, EDIT_WIDTH, edits_,
      [&](Statement& s, int first, const PendingEdit& edit) {
        s.bind(first, run_);
        s.bind_borrowed(first + 1, edit.key);
        s.bind_borrowed(first + 2, edit.field);
        s.bind(first + 3, std::int64_t{edit.watched ? 1 : 0});
        // Both values are reached through pointers that must not be null and must stay valid from
        // queueing until this flush.
        s.bind_borrowed(first + 4, *edit.old_value);
        s.bind_borrowed(first + 5, *edit.new_value);
      },
      "write an edit");
}

}  // namespace service::sync::recipient_store::detail
