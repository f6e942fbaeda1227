// The batched rows of a run's history: how a queued version, change or edit
// binds.
#include "sync/recipient_store/writer.hpp"

namespace service::sync::recipient_store::detail {

std::int64_t Writer::last_id() const {
  return sqlite3_last_insert_rowid(c_.db.get());
}

std::expected<void, StoreError> Writer::flush_changes() {
  return write_rows(
      Sql::InsertChange, Sql::InsertChanges, CHANGE_WIDTH, changes_,
      [&](Statement& s, int first, const PendingChange& change) {
        s.bind(first, run_);
        s.bind_borrowed(first + 1, change.key);
        s.bind_borrowed(first + 2, change_kind_name(change.kind));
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
        s.bind_borrowed(first + 4, *edit.old_value);
        s.bind_borrowed(first + 5, *edit.new_value);
      },
      "write an edit");
}

}  // namespace service::sync::recipient_store::detail
