// The value records of the recipients' store: the state a run reads, what a
// run tells about itself, and what the history gives back.
//
// Plain structs that own their texts; safe to share read-only between
// threads like any standard container.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/github_ingest/changes.hpp"
#include "sync/github_ingest/field_changes.hpp"
#include "sync/github_ingest/records.hpp"

namespace service::sync::recipient_store {

using github_ingest::FieldChange;
using github_ingest::Recipient;
using github_ingest::RecipientChanges;

using Clock = std::chrono::system_clock;
// Times are kept to the millisecond.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// The current recipients as one committed run left them.
struct StoreState {
  std::int64_t last_run = 0;  // id of the newest committed run; 0: none yet
  // Exactly as the runs gave them: same records, same order, duplicate keys.
  std::vector<Recipient> recipients{};
  // The store's own id of each record, parallel to `recipients`; lets a
  // write find what differs without reading the store again.
  std::vector<std::int64_t> record_ids{};
};

// Where the records of each item and of each key sit in one state's
// recipients: lets a partial run find what it touches without a pass over
// every record. Each list pairs the hash of an item id (or key) with a
// position, sorted; a text's positions are those under its hash whose
// record holds it (item_places, key_places), so that the index copies no
// text. Built by index_state; a write session begun with begin_kept_write
// keeps it current.
struct StateIndex {
  using Places = std::vector<std::pair<std::size_t, std::size_t>>;
  std::int64_t last_run = -1;  // StoreState::last_run it was built for
  std::size_t records = 0;     // and that state's count of records
  Places items{};              // by source_row_id
  Places keys{};               // by recipient_key
};

// What a run tells about itself; the store adds the counts.
struct RunInfo {
  Time started_at{};
  std::optional<Time> ended_at{};  // absent: when the run is applied
  std::string source{};            // a file's name, or OWNER/NUMBER
  std::int64_t warnings = 0;       // rows that gave no recipient
  std::optional<std::int64_t> github_requests{};  // for a board read
  std::optional<std::int64_t> github_points{};    // for a board read
};

// When GitHub last updated one item, as a read of it said.
struct ItemTime {
  std::string item_id{};  // the item's node id (a record's source_row_id)
  // GitHub's ISO-8601 UTC text ("2026-12-20T15:04:05Z"); such texts sort
  // as the times do. Kept as given.
  std::string updated_at{};

  friend bool operator==(const ItemTime&, const ItemTime&) = default;
};

// The changes of a run, as the caller computed them against one state.
struct RunChanges {
  std::int64_t base_run = 0;  // StoreState::last_run of that state
  RecipientChanges keys{};    // as github_ingest::detect_changes gives them
  // For changed keys: each field that differs. Any field may be named, so
  // that unwatched fields can be kept too.
  std::vector<FieldChange> fields{};
};

enum class RunScope {
  Whole,    // the whole board or export was read
  Partial,  // some items only, by id
};

// A committed run, as the store keeps it.
struct RunRecord {
  std::int64_t id = 0;
  std::int64_t base_run = 0;  // the run whose state its changes are against
  Time started_at{};
  Time ended_at{};
  std::string source{};
  RunScope scope = RunScope::Whole;
  std::int64_t recipients = 0;  // records held after the run
  std::int64_t items_read = 0;  // records read (whole) or item ids (partial)
  std::int64_t warnings = 0;
  std::int64_t new_count = 0;
  std::int64_t changed_count = 0;
  std::int64_t removed_count = 0;
  std::int64_t restored_count = 0;
  std::optional<std::int64_t> github_requests{};
  std::optional<std::int64_t> github_points{};

  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

enum class ChangeKind {
  New,       // a key the store never held
  Changed,   // a key held before and after, with a field that differs
  Removed,   // a key held before, not after
  Restored,  // a key that was removed by an earlier run and is back
};

// One change of one run; a changed key has one per field it names.
struct Change {
  std::int64_t run = 0;
  Time at{};  // the run's end
  std::string key{};
  ChangeKind kind = ChangeKind::New;
  std::optional<std::string> field{};      // for Changed; absent otherwise
  std::optional<std::string> old_value{};  // absent: the field was absent
  std::optional<std::string> new_value{};

  friend bool operator==(const Change&, const Change&) = default;
};

enum class VersionState {
  Present,  // the key's record was held
  Removed,  // the key was gone
};

// One version of one key's record (its last record, as change detection
// takes it), from the run it began in to the run it ended in.
struct Version {
  std::int64_t began_run = 0;
  // The run the key's next version began in; absent while current.
  std::optional<std::int64_t> ended_run{};
  VersionState state = VersionState::Present;
  std::optional<Recipient> record{};  // absent for Removed

  friend bool operator==(const Version&, const Version&) = default;
};

// One field of one key's record that differs between a run's state and
// the one before, watched or not: an element of the run document's
// "field_changes".
struct Edit {
  std::int64_t run = 0;
  Time at{};  // the run's end
  std::string key{};
  std::string field{};   // a member name of the recipient object
  bool watched = false;  // a field change detection compares
  // Absent: the field was absent. A list is its JSON array of strings.
  std::optional<std::string> old_value{};
  std::optional<std::string> new_value{};

  friend bool operator==(const Edit&, const Edit&) = default;
};

// How to narrow a history read; every condition given must hold.
struct HistoryQuery {
  std::optional<std::string> key{};    // this key exactly (see match_keys)
  std::optional<std::string> field{};  // this field only
  std::int64_t after_run = 0;          // runs after this one
  std::optional<Time> since{};         // runs that ended at or after this
  // The newest `limit` at most (still oldest first); none: all.
  std::optional<std::size_t> limit{};
};

// A version with the times of the runs it began and ended in (their ends).
struct DatedVersion {
  Version version{};
  Time began_at{};
  std::optional<Time> ended_at{};  // absent while current

  friend bool operator==(const DatedVersion&, const DatedVersion&) = default;
};

// What forgetting a key removed.
struct Forgotten {
  std::int64_t versions = 0;
  std::int64_t changes = 0;
  std::int64_t edits = 0;

  friend bool operator==(const Forgotten&, const Forgotten&) = default;
};

// Lower case names as the store's tables keep them ("restored").
[[nodiscard]] std::string_view change_kind_name(ChangeKind kind);

// The changes of `current` against `state`, as the ingest computes them:
// detect_changes and field_changes over the watched fields. (The store
// finds the other edited fields itself, among the records a run replaces.)
[[nodiscard]] RunChanges compute_changes(const StoreState& state,
                                         std::span<const Recipient> current);

// The recipients after a partial read of some items by id (a record's
// source_row_id): `item_ids` names the items read or gone, `records` holds
// what was read (their ids count as named too). The records of a named item
// take the place of its first held record, or go at the end, in their order,
// when the item was not held; a named item without records is dropped.
// Records of other items stay as they are, where they are.
[[nodiscard]] std::vector<Recipient> merge_partial(
    std::span<const Recipient> state, std::span<const std::string> item_ids,
    std::span<const Recipient> records);

// The index of `state`: one pass over its records, and a sort.
[[nodiscard]] StateIndex index_state(const StoreState& state);
// The positions of the records of item `item_id` (or of key `key`) in
// `state`, ascending; `index` is state's.
[[nodiscard]] std::vector<std::size_t> item_places(const StoreState& state,
                                                   const StateIndex& index,
                                                   std::string_view item_id);
[[nodiscard]] std::vector<std::size_t> key_places(const StoreState& state,
                                                  const StateIndex& index,
                                                  std::string_view key);

}  // namespace service::sync::recipient_store
