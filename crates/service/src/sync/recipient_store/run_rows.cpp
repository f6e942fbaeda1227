// A run's changes, edits, item times and run row, written after its
// records.
#include "sync/recipient_store/run_rows.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/github_ingest/changes.hpp"
#include "sync/github_ingest/report.hpp"
#include "sync/recipient_store/codec.hpp"

namespace service::sync::recipient_store::detail {
namespace {

using github_ingest::EditedField;

bool is_watched(std::string_view field) {
  return std::ranges::any_of(
      github_ingest::WATCHED_FIELDS,
      [&](const github_ingest::WatchedField& w) { return w.name == field; });
}

// The fields outside the watched ones that differ between the last records
// a run replaced, as the ingest's report finds them: its own computation,
// over those records alone rather than every key held.
std::vector<EditedField> replaced_edits(const RunWriter& writer) {
  std::vector<Recipient> was;
  std::vector<Recipient> now;
  was.reserve(writer.replaced().size());
  now.reserve(writer.replaced().size());
  for (const auto& [before, after] : writer.replaced()) {
    was.push_back(*before);
    now.push_back(*after);
  }
  return github_ingest::edited_fields(was, now);
}

// Queues the run's edits: by key, each key's field changes and then its
// other edited fields (`edits`), as the run's document lists them. `lists`
// holds the lists' texts until the writer's flush; a field in both lists
// is written once.
std::expected<void, StoreError> queue_edits(
    RunWriter& writer, const RunChanges& changes,
    std::span<const EditedField> edits,
    std::vector<std::optional<std::string>>& lists) {
  struct Entry {
    std::string_view key;
    std::size_t order;
    const FieldChange* field;
    const EditedField* edit;
  };
  std::vector<Entry> entries;
  entries.reserve(changes.fields.size() + edits.size());
  for (const FieldChange& field : changes.fields) {
    entries.push_back({field.key, entries.size(), &field, nullptr});
  }
  for (const EditedField& edit : edits) {
    entries.push_back({edit.key, entries.size(), nullptr, &edit});
  }
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  });
  std::size_t list_count = 0;
  for (const EditedField& edit : edits) list_count += edit.list ? 2 : 0;
  lists.clear();
  lists.reserve(list_count);  // never moves: the writer borrows its texts
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (entry.field != nullptr) {
      const FieldChange& field = *entry.field;
      auto done = writer.edit(field.key, field.field, is_watched(field.field),
                              field.old_value, field.new_value);
      if (!done) return done;
      continue;
    }
    const EditedField& edit = *entry.edit;
    // The key's field changes come just before its edits.
    bool named = false;
    for (std::size_t j = i; j > 0 && entries[j - 1].key == edit.key; --j) {
      const Entry& other = entries[j - 1];
      named =
          named || (other.field != nullptr && other.field->field == edit.field);
    }
    if (named) continue;
    const std::optional<std::string>* old_value = &edit.old_value;
    const std::optional<std::string>* new_value = &edit.new_value;
    if (edit.list) {
      old_value = &lists.emplace_back(encode_list(edit.old_items));
      new_value = &lists.emplace_back(encode_list(edit.new_items));
    }
    auto done = writer.edit(edit.key, edit.field, is_watched(edit.field),
                            *old_value, *new_value);
    if (!done) return done;
  }
  return {};
}

}  // namespace

std::expected<RunRecord, StoreError> finish_run(
    RunWriter& writer, const RunInfo& info, RunScope scope,
    std::int64_t items_read, std::int64_t base_run, std::int64_t recipients,
    const RunChanges& changes, std::span<const ItemTime> times) {
  const std::int64_t run_id = base_run + 1;
  // The changes, as the caller computed them; a new key known before is a
  // restored one.
  RunRecord run{
      .id = run_id,
      .base_run = base_run,
      .started_at = info.started_at,
      .ended_at = info.ended_at.value_or(
          std::chrono::floor<std::chrono::milliseconds>(Clock::now())),
      .source = info.source,
      .scope = scope,
      .recipients = recipients,
      .items_read = items_read,
      .warnings = info.warnings,
      .github_requests = info.github_requests,
      .github_points = info.github_points};
  auto known = writer.known_before(changes.keys.new_recipients);
  if (!known) return std::unexpected(std::move(known.error()));
  for (std::size_t i = 0; i < changes.keys.new_recipients.size(); ++i) {
    const bool before = (*known)[i] != 0;
    ++(before ? run.restored_count : run.new_count);
    auto done =
        writer.change(changes.keys.new_recipients[i],
                      before ? ChangeKind::Restored : ChangeKind::New, nullptr);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  // Keys with field changes and no watched one are changed too: a caller
  // may report unwatched fields.
  // Both lists come sorted from the ingest, so a merge orders them; a sort
  // only when a caller's are not.
  std::vector<std::string_view> listed(changes.keys.changed_recipients.begin(),
                                       changes.keys.changed_recipients.end());
  std::vector<std::string_view> with_fields;
  std::unordered_map<std::string_view, std::vector<const FieldChange*>>
      fields_of;
  for (const FieldChange& field : changes.fields) {
    auto& list = fields_of[field.key];
    if (list.empty()) with_fields.push_back(field.key);
    list.push_back(&field);
  }
  for (auto* keys : {&listed, &with_fields}) {
    if (!std::is_sorted(keys->begin(), keys->end())) {
      std::sort(keys->begin(), keys->end());
    }
  }
  std::vector<std::string_view> changed;
  changed.reserve(listed.size() + with_fields.size());
  std::set_union(listed.begin(), listed.end(), with_fields.begin(),
                 with_fields.end(), std::back_inserter(changed));
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const std::string_view key : changed) {
    ++run.changed_count;
    const auto found = fields_of.find(key);
    if (found == fields_of.end()) {
      auto done = writer.change(key, ChangeKind::Changed, nullptr);
      if (!done) return std::unexpected(std::move(done.error()));
      continue;
    }
    for (const FieldChange* field : found->second) {
      auto done = writer.change(key, ChangeKind::Changed, field);
      if (!done) return std::unexpected(std::move(done.error()));
    }
  }
  for (const std::string& key : changes.keys.removed_recipients) {
    ++run.removed_count;
    auto done = writer.change(key, ChangeKind::Removed, nullptr);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  const std::vector<EditedField> edits = replaced_edits(writer);
  std::vector<std::optional<std::string>> lists;
  if (auto done = queue_edits(writer, changes, edits, lists); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = writer.flush(); !done) {
    return std::unexpected(std::move(done.error()));
  }

  if (scope == RunScope::Whole && !times.empty()) {
    if (auto done = writer.replace_item_times(times); !done) {
      return std::unexpected(std::move(done.error()));
    }
  } else if (auto done = writer.update_item_times(times); !done) {
    return std::unexpected(std::move(done.error()));
  }

  auto done = writer.insert_run(run);
  if (!done) return std::unexpected(std::move(done.error()));
  return run;
}

}  // namespace service::sync::recipient_store::detail
