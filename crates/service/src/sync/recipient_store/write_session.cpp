// A run's write: find what differs from the state the session holds, and
// write only that, in the one transaction the session holds.
#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sync/github_ingest/changes.hpp"
#include "sync/github_ingest/field_changes.hpp"
#include "sync/github_ingest/records.hpp"
#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/store.hpp"

namespace service::sync::recipient_store {

namespace detail {

// A partial run laid out against the state it is applied to, by positions
// in that state's recipients; what its commit applies to a kept state.
struct PartialEdit {
  // Each held item the run names: its held positions (all of them leave)
  // and the records that take the place of the first, in their order.
  struct Block {
    std::vector<std::size_t> held{};
    std::vector<std::size_t> written{};  // into `records` below
  };
  std::vector<Block> blocks{};          // by first held position
  std::vector<std::size_t> appended{};  // of items not held, in their order
  std::vector<Recipient> records{};     // the run's records, owned
  std::vector<std::int64_t> ids{};      // each record's id, once written
  // No held position moves: each block holds as many records as it leaves,
  // in one run of positions, and new items go at the end.
  bool in_place = true;
};

}  // namespace detail

namespace {

using detail::Sql;
using detail::StoreConnection;

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

struct PairHash {
  std::size_t operator()(
      const std::pair<std::string_view, std::string_view>& pair) const {
    const std::size_t first = std::hash<std::string_view>{}(pair.first);
    return first ^ (std::hash<std::string_view>{}(pair.second) + 0x9e3779b9 +
                    (first << 6) + (first >> 2));
  }
};

// Indices of some records, taken from the front as they are matched.
struct Candidates {
  std::vector<std::size_t> indices{};
  std::size_t next = 0;
};

// Completes `match` (NONE where none yet) of the `count` records `record(i)`
// gives with the unused of the `pool` records `held(j)` gives, marking each
// taken in `used`: one of the same key and item first, then of the same key,
// the earliest each time.
template <typename Record, typename Held>
void match_the_rest(std::size_t count, const Record& record, std::size_t pool,
                    const Held& held, std::vector<std::size_t>& match,
                    std::vector<char>& used) {
  std::unordered_map<std::pair<std::string_view, std::string_view>, Candidates,
                     PairHash>
      by_item;
  std::unordered_map<std::string_view, Candidates> by_key;
  for (std::size_t j = 0; j < pool; ++j) {
    if (used[j]) continue;
    const Recipient& candidate = held(j);
    by_item[{candidate.recipient_key, candidate.source_row_id}]
        .indices.push_back(j);
    by_key[candidate.recipient_key].indices.push_back(j);
  }
  const auto take = [&](Candidates& from) -> std::size_t {
    while (from.next < from.indices.size() && used[from.indices[from.next]]) {
      ++from.next;
    }
    if (from.next == from.indices.size()) return NONE;
    const std::size_t j = from.indices[from.next++];
    used[j] = 1;
    return j;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (match[i] != NONE) continue;
    const Recipient& r = record(i);
    const auto found = by_item.find({r.recipient_key, r.source_row_id});
    if (found != by_item.end()) match[i] = take(found->second);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (match[i] != NONE) continue;
    const auto found = by_key.find(record(i).recipient_key);
    if (found != by_key.end()) match[i] = take(found->second);
  }
}

// For each record of `after`, the record of `before` it replaces (NONE: a
// new one). A record keeps its id when it has the same key and item as one
// held, else the same key: a board whose items move keeps its ids.
std::vector<std::size_t> match_records(std::span<const Recipient> before,
                                       std::span<const Recipient> after,
                                       std::vector<char>& used) {
  std::vector<std::size_t> match(after.size(), NONE);
  used.assign(before.size(), 0);
  const std::size_t common = std::min(before.size(), after.size());
  bool all = before.size() == after.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (before[i].recipient_key == after[i].recipient_key &&
        before[i].source_row_id == after[i].source_row_id) {
      match[i] = i;
      used[i] = 1;
    } else {
      all = false;
    }
  }
  if (all) return match;
  match_the_rest(
      after.size(), [&](std::size_t i) -> const Recipient& { return after[i]; },
      before.size(),
      [&](std::size_t j) -> const Recipient& { return before[j]; }, match,
      used);
  return match;
}

// The index of the last record of each key in `records`, for the keys
// `wanted` names, or all of them.
std::unordered_map<std::string_view, std::size_t> last_records(
    std::span<const Recipient> records,
    const std::unordered_set<std::string_view>* wanted) {
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view key = records[i].recipient_key;
    if (wanted == nullptr || wanted->contains(key)) last[key] = i;
  }
  return last;
}

class Writer {
 public:
  Writer(StoreConnection& c, std::int64_t run) : c_(c), run_(run) {}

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
                                         const FieldChange* field) {
    changes_.push_back({.key = key, .kind = kind, .field = field});
    if (changes_.size() < detail::ROW_BATCH) return {};
    return flush_changes();
  }
  std::expected<void, StoreError> version(std::string_view key,
                                          const Recipient* now) {
    versions_.push_back({.key = key, .now = now});
    if (versions_.size() < detail::ROW_BATCH) return {};
    return flush_versions();
  }

  // Writes what is queued, in the order it came.
  std::expected<void, StoreError> flush() {
    if (auto done = flush_versions(); !done) return done;
    return flush_changes();
  }

  std::int64_t last_id() const {
    return sqlite3_last_insert_rowid(c_.db.get());
  }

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

  // Writes `rows` with `batch` when they are ROW_BATCH, else one by one
  // with `one`; `bind` binds a row from the parameter it is given on, and
  // a row takes `width` parameters.
  template <typename Row, typename Bind>
  std::expected<void, StoreError> write_rows(Sql one, Sql batch, int width,
                                             std::vector<Row>& rows,
                                             const Bind& bind,
                                             std::string_view doing) {
    std::expected<void, StoreError> done;
    if (rows.size() == detail::ROW_BATCH) {
      done = step(
          batch,
          [&](detail::Statement& s) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
              bind(s, static_cast<int>(i) * width + 1, rows[i]);
            }
          },
          doing);
    } else {
      for (const Row& row : rows) {
        done = step(
            one, [&](detail::Statement& s) { bind(s, 1, row); }, doing);
        if (!done) break;
      }
    }
    rows.clear();
    return done;
  }

  std::expected<void, StoreError> flush_changes() {
    return write_rows(
        Sql::InsertChange, Sql::InsertChanges, detail::CHANGE_WIDTH, changes_,
        [&](detail::Statement& s, int first, const PendingChange& change) {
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

  std::expected<void, StoreError> flush_versions() {
    return write_rows(
        Sql::InsertVersion, Sql::InsertVersions, detail::VERSION_WIDTH,
        versions_,
        [&](detail::Statement& s, int first, const PendingVersion& version) {
          s.bind(first, std::string_view(version.now != nullptr ? "present"
                                                                : "removed"));
          s.bind(first + 1, run_);
          if (version.now != nullptr) {
            detail::bind_record(s, first + 2, *version.now);
          } else {
            s.bind_borrowed(first + 3, version.key);
          }
        },
        "add a version");
  }

  StoreConnection& c_;
  std::int64_t run_;
  std::vector<PendingChange> changes_{};
  std::vector<PendingVersion> versions_{};
};

// Makes the held item times those of `times` (the last of a repeated id
// counts): one pass over the held ones in id order beside the given ones
// sorted, then only the differences are written.
std::expected<void, StoreError> replace_item_times(
    StoreConnection& c, Writer& writer, std::span<const ItemTime> times) {
  std::vector<const ItemTime*> sorted;
  sorted.reserve(times.size());
  for (const ItemTime& time : times) sorted.push_back(&time);
  // By id, then by place in `times` (the pointers are into one span), so
  // that the last of a repeated id comes last.
  std::sort(sorted.begin(), sorted.end(),
            [](const ItemTime* a, const ItemTime* b) {
              return a->item_id != b->item_id ? a->item_id < b->item_id
                                              : std::less<>{}(a, b);
            });
  std::vector<const ItemTime*> given;
  given.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->item_id == sorted[i]->item_id) {
      continue;
    }
    given.push_back(sorted[i]);
  }

  std::vector<const ItemTime*> differing;
  std::vector<std::string> dropped;
  auto held = c.statement(Sql::SelectItemTimes);
  if (!held) return std::unexpected(std::move(held.error()));
  std::size_t at = 0;
  for (;;) {
    auto row = (*held)->step();
    if (!row) return std::unexpected(c.error(row.error(), "read item times"));
    if (!*row) break;
    const std::string_view id = (*held)->text(0);
    while (at < given.size() && std::string_view(given[at]->item_id) < id) {
      differing.push_back(given[at++]);
    }
    if (at < given.size() && given[at]->item_id == id) {
      if (given[at]->updated_at != (*held)->text(1)) {
        differing.push_back(given[at]);
      }
      ++at;
    } else {
      dropped.emplace_back(id);
    }
  }
  (*held)->reset();
  differing.insert(differing.end(), given.begin() + static_cast<long>(at),
                   given.end());

  for (const ItemTime* time : differing) {
    auto done = writer.step(
        Sql::UpsertItemTime,
        [&](detail::Statement& s) {
          s.bind(1, std::string_view(time->item_id));
          s.bind(2, std::string_view(time->updated_at));
        },
        "write an item time");
    if (!done) return std::unexpected(std::move(done.error()));
  }
  for (const std::string& id : dropped) {
    auto done = writer.step(
        Sql::DeleteItemTime,
        [&](detail::Statement& s) { s.bind(1, std::string_view(id)); },
        "drop an item time");
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

// Writes each of `times` whose item holds another time or none.
std::expected<void, StoreError> update_item_times(
    Writer& writer, std::span<const ItemTime> times) {
  for (const ItemTime& time : times) {
    auto done = writer.step(
        Sql::UpsertItemTime,
        [&](detail::Statement& s) {
          s.bind(1, std::string_view(time.item_id));
          s.bind(2, std::string_view(time.updated_at));
        },
        "write an item time");
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

// The tail every run shares: its changes as the caller computed them, its
// item times and its own record.
std::expected<RunRecord, StoreError> finish_run(
    StoreConnection& c, Writer& writer, const RunInfo& info, RunScope scope,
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
  for (const std::string& key : changes.keys.new_recipients) {
    auto known =
        writer.query_flag(Sql::HasVersionBefore, [&](detail::Statement& s) {
          s.bind(1, std::string_view(key));
          s.bind(2, run_id);
        });
    if (!known) return std::unexpected(std::move(known.error()));
    ++(*known ? run.restored_count : run.new_count);
    auto done = writer.change(
        key, *known ? ChangeKind::Restored : ChangeKind::New, nullptr);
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
  if (auto done = writer.flush(); !done) {
    return std::unexpected(std::move(done.error()));
  }

  if (scope == RunScope::Whole && !times.empty()) {
    if (auto done = replace_item_times(c, writer, times); !done) {
      return std::unexpected(std::move(done.error()));
    }
  } else if (auto done = update_item_times(writer, times); !done) {
    return std::unexpected(std::move(done.error()));
  }

  auto done = writer.step(
      Sql::InsertRun,
      [&](detail::Statement& s) {
        s.bind(1, run.id);
        s.bind(2, run.base_run);
        s.bind(3, std::string_view(detail::format_time(run.started_at)));
        s.bind(4, std::string_view(detail::format_time(run.ended_at)));
        s.bind(5, std::string_view(run.source));
        s.bind(6, std::string_view(scope == RunScope::Whole ? "whole"
                                                            : "partial"));
        s.bind(7, run.recipients);
        s.bind(8, run.items_read);
        s.bind(9, run.warnings);
        s.bind(10, run.new_count);
        s.bind(11, run.changed_count);
        s.bind(12, run.removed_count);
        s.bind(13, run.restored_count);
        if (run.github_requests) s.bind(14, *run.github_requests);
        if (run.github_points) s.bind(15, *run.github_points);
      },
      "record the run");
  if (!done) return std::unexpected(std::move(done.error()));
  return run;
}

// What differs when `after` holds the held records' keys and items in their
// places, as a whole run of an unchanged board gives: the indices of the
// records that differ, and of those the ones last of their key, whose key
// gets a version. Nullopt for any other run. One pass, so that each held
// record is read once while its bytes are at hand: the held records were
// read long before and are cold by now.
struct Aligned {
  std::vector<std::size_t> differing;
  std::vector<std::size_t> versioned;
};

std::optional<Aligned> aligned_records(std::span<const Recipient> held,
                                       std::span<const Recipient> after) {
  if (held.size() != after.size()) return std::nullopt;
  // The last index seen of each key with a differing record: a key enters
  // with its first differing record, so every later record of it is seen.
  boost::unordered_flat_map<std::string_view, std::size_t> last;
  Aligned found;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].recipient_key != after[i].recipient_key ||
        held[i].source_row_id != after[i].source_row_id) {
      return std::nullopt;
    }
    const std::string_view key = held[i].recipient_key;
    if (!(held[i] == after[i])) {
      found.differing.push_back(i);
      last.insert_or_assign(key, i);
    } else if (!last.empty()) {
      if (const auto seen = last.find(key); seen != last.end()) {
        seen->second = i;
      }
    }
  }
  for (const std::size_t i : found.differing) {
    if (last.find(std::string_view(held[i].recipient_key))->second == i) {
      found.versioned.push_back(i);
    }
  }
  // Versions go in in key order, as for any other run.
  std::sort(found.versioned.begin(), found.versioned.end(),
            [&](std::size_t a, std::size_t b) {
              return held[a].recipient_key < held[b].recipient_key;
            });
  return found;
}

// Makes the held records `after`: updates those that differ, inserts the
// new, deletes the gone, writes another order, and adds a version for each
// key whose last record differs.
std::expected<void, StoreError> write_records(
    Writer& writer, const StoreState& before,
    std::span<const Recipient> after) {
  const std::span<const Recipient> held = before.recipients;
  const auto update = [&](std::size_t i, std::int64_t id) {
    return writer.step(
        Sql::UpdateRecipient,
        [&](detail::Statement& s) {
          detail::bind_current(s, after[i]);
          s.bind(4, id);
        },
        "update a recipient");
  };

  if (const auto aligned = aligned_records(held, after)) {
    for (const std::size_t i : aligned->differing) {
      if (auto done = update(i, before.record_ids[i]); !done) return done;
    }
    for (const std::size_t i : aligned->versioned) {
      auto done = writer.version(after[i].recipient_key, &after[i]);
      if (!done) return done;
    }
    return {};
  }

  std::vector<char> used;
  const std::vector<std::size_t> match = match_records(held, after, used);
  std::vector<std::int64_t> ids(after.size());
  std::vector<std::int64_t> inserted;
  std::unordered_set<std::string_view> touched;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const Recipient& record = after[i];
    if (match[i] != NONE) {
      ids[i] = before.record_ids[match[i]];
      if (held[match[i]] == record) continue;
      if (auto done = update(i, ids[i]); !done) return done;
    } else {
      auto done = writer.step(
          Sql::InsertRecipient,
          [&](detail::Statement& s) { detail::bind_current(s, record); },
          "add a recipient");
      if (!done) return done;
      ids[i] = writer.last_id();
      inserted.push_back(ids[i]);
    }
    touched.insert(record.recipient_key);
  }
  std::vector<std::int64_t> kept_order;
  kept_order.reserve(after.size());
  for (std::size_t j = 0; j < held.size(); ++j) {
    if (used[j]) {
      kept_order.push_back(before.record_ids[j]);
      continue;
    }
    auto done = writer.step(
        Sql::DeleteRecipient,
        [&](detail::Statement& s) { s.bind(1, before.record_ids[j]); },
        "remove a recipient");
    if (!done) return done;
    touched.insert(held[j].recipient_key);
  }

  // The order: held ids keep their places and new ids follow, ascending, by
  // the order record's rule; only another order is written.
  kept_order.insert(kept_order.end(), inserted.begin(), inserted.end());
  const bool reordered = kept_order != ids;
  if (reordered) {
    const std::string blob = detail::encode_order(ids);
    auto done = writer.step(
        Sql::UpsertOrder, [&](detail::Statement& s) { s.bind_blob(1, blob); },
        "write the order");
    if (!done) return done;
  }

  // The versions of the keys whose last record differs. A new order may
  // change which record of a repeated key is the last, so it looks at all.
  if (!reordered && touched.empty()) return {};
  const auto* wanted = reordered ? nullptr : &touched;
  const auto last_before = last_records(held, wanted);
  const auto last_after = last_records(after, wanted);
  std::vector<std::string_view> keys;
  keys.reserve(last_before.size() + last_after.size());
  for (const auto& [key, at] : last_before) keys.push_back(key);
  for (const auto& [key, at] : last_after) {
    if (!last_before.contains(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  for (const std::string_view key : keys) {
    const auto old_at = last_before.find(key);
    const auto new_at = last_after.find(key);
    const Recipient* now =
        new_at != last_after.end() ? &after[new_at->second] : nullptr;
    if (old_at != last_before.end() && now != nullptr &&
        held[old_at->second] == *now) {
      continue;
    }
    if (auto done = writer.version(key, now); !done) return done;
  }
  return {};
}

std::size_t text_hash(std::string_view text) {
  return github_ingest::TextHash{}(text);
}

// The positions under `name`'s hash in `places` whose record's field
// (`of`) holds `name`, ascending.
template <typename Field>
std::vector<std::size_t> places_of(std::span<const Recipient> records,
                                   const StateIndex::Places& places,
                                   std::string_view name, Field of) {
  const std::size_t hash = text_hash(name);
  std::vector<std::size_t> found;
  for (auto it = std::lower_bound(places.begin(), places.end(),
                                  std::pair<std::size_t, std::size_t>(hash, 0));
       it != places.end() && it->first == hash; ++it) {
    if (of(records[it->second]) == name) found.push_back(it->second);
  }
  return found;
}

std::string_view item_of(const Recipient& record) {
  return record.source_row_id;
}
std::string_view key_of(const Recipient& record) {
  return record.recipient_key;
}

void add_place(StateIndex::Places& places, std::string_view name,
               std::size_t at) {
  const std::pair<std::size_t, std::size_t> place(text_hash(name), at);
  places.insert(std::lower_bound(places.begin(), places.end(), place), place);
}

void remove_place(StateIndex::Places& places, std::string_view name,
                  std::size_t at) {
  const std::pair<std::size_t, std::size_t> place(text_hash(name), at);
  const auto it = std::lower_bound(places.begin(), places.end(), place);
  if (it != places.end() && *it == place) places.erase(it);
}

// Counts the elements of the ascending `sorted` below `value`.
std::size_t count_below(std::span<const std::size_t> sorted,
                        std::size_t value) {
  return static_cast<std::size_t>(
      std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

// One record of a partial run, in the order of the state after it.
struct Placed {
  std::size_t record = 0;  // into PartialEdit::records
  std::size_t at = 0;      // its position after the run
  std::size_t gap = 0;     // the held records of other items before it
};

// A partial run against one state, as merge_partial would place it.
struct PartialLayout {
  detail::PartialEdit edit{};
  std::vector<std::size_t> dropped{};   // the named items' held positions
  std::vector<std::size_t> block_at{};  // each block's first held position
  // The records of the blocks before each block; one more: of all blocks.
  std::vector<std::size_t> added_before{};
  std::vector<Placed> placed{};  // the run's records, in their order after
  std::size_t size_after = 0;

  // Where the held record at `position`, of an item not named, goes.
  [[nodiscard]] std::size_t after_of(std::size_t position) const {
    return position - count_below(dropped, position) +
           added_before[count_below(block_at, position)];
  }
};

PartialLayout lay_out_partial(const StoreState& state, const StateIndex& index,
                              std::span<const std::string> item_ids,
                              std::span<const Recipient> records) {
  PartialLayout out;
  detail::PartialEdit& edit = out.edit;
  std::unordered_map<std::string_view, std::vector<std::size_t>> read;
  for (const std::string& id : item_ids) read.try_emplace(id);
  for (std::size_t i = 0; i < records.size(); ++i) {
    read[records[i].source_row_id].push_back(i);
  }
  for (auto& [item, written] : read) {
    std::vector<std::size_t> held =
        places_of(state.recipients, index.items, item, item_of);
    if (held.empty()) continue;
    out.dropped.insert(out.dropped.end(), held.begin(), held.end());
    if (written.size() != held.size() ||
        held.back() - held.front() + 1 != held.size()) {
      edit.in_place = false;
    }
    edit.blocks.push_back(
        {.held = std::move(held), .written = std::move(written)});
  }
  std::sort(out.dropped.begin(), out.dropped.end());
  std::sort(edit.blocks.begin(), edit.blocks.end(),
            [](const detail::PartialEdit::Block& a,
               const detail::PartialEdit::Block& b) {
              return a.held.front() < b.held.front();
            });
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (places_of(state.recipients, index.items, records[i].source_row_id,
                  item_of)
            .empty()) {
      edit.appended.push_back(i);
    }
  }
  edit.records.assign(records.begin(), records.end());
  edit.ids.assign(records.size(), 0);

  std::size_t added = 0;
  out.block_at.reserve(edit.blocks.size());
  out.added_before.reserve(edit.blocks.size() + 1);
  for (const detail::PartialEdit::Block& block : edit.blocks) {
    const std::size_t at = block.held.front();
    const std::size_t gap = at - count_below(out.dropped, at);
    out.block_at.push_back(at);
    out.added_before.push_back(added);
    for (std::size_t t = 0; t < block.written.size(); ++t) {
      out.placed.push_back(
          {.record = block.written[t], .at = gap + added + t, .gap = gap});
    }
    added += block.written.size();
  }
  out.added_before.push_back(added);
  const std::size_t gap_end = state.recipients.size() - out.dropped.size();
  for (std::size_t t = 0; t < edit.appended.size(); ++t) {
    out.placed.push_back({.record = edit.appended[t],
                          .at = gap_end + added + t,
                          .gap = gap_end});
  }
  out.size_after = gap_end + added + edit.appended.size();
  return out;
}

// Brings `state` and `index` to what `edit` made of them in run `run_id`:
// in place when no held record moves, else by moving every record once and
// indexing again.
void apply_edit(StoreState& state, StateIndex& index, detail::PartialEdit& edit,
                std::int64_t run_id) {
  if (edit.in_place) {
    for (const detail::PartialEdit::Block& block : edit.blocks) {
      for (std::size_t t = 0; t < block.held.size(); ++t) {
        const std::size_t at = block.held[t];
        Recipient& record = edit.records[block.written[t]];
        Recipient& slot = state.recipients[at];
        if (slot.recipient_key != record.recipient_key) {
          remove_place(index.keys, slot.recipient_key, at);
          add_place(index.keys, record.recipient_key, at);
        }
        slot = std::move(record);
        state.record_ids[at] = edit.ids[block.written[t]];
      }
    }
    for (const std::size_t r : edit.appended) {
      const std::size_t at = state.recipients.size();
      Recipient& record = edit.records[r];
      add_place(index.items, record.source_row_id, at);
      add_place(index.keys, record.recipient_key, at);
      state.recipients.push_back(std::move(record));
      state.record_ids.push_back(edit.ids[r]);
    }
    state.last_run = run_id;
    index.last_run = run_id;
    index.records = state.recipients.size();
    return;
  }
  const std::size_t held = state.recipients.size();
  std::vector<char> leaves(held, 0);
  for (const detail::PartialEdit::Block& block : edit.blocks) {
    for (const std::size_t at : block.held) leaves[at] = 1;
  }
  std::vector<Recipient> recipients;
  std::vector<std::int64_t> ids;
  recipients.reserve(held + edit.records.size());
  ids.reserve(held + edit.records.size());
  const auto take = [&](std::size_t r) {
    recipients.push_back(std::move(edit.records[r]));
    ids.push_back(edit.ids[r]);
  };
  std::size_t next_block = 0;
  for (std::size_t j = 0; j < held; ++j) {
    if (next_block < edit.blocks.size() &&
        edit.blocks[next_block].held.front() == j) {
      for (const std::size_t r : edit.blocks[next_block].written) take(r);
      ++next_block;
    }
    if (leaves[j]) continue;
    recipients.push_back(std::move(state.recipients[j]));
    ids.push_back(state.record_ids[j]);
  }
  for (const std::size_t r : edit.appended) take(r);
  state.recipients = std::move(recipients);
  state.record_ids = std::move(ids);
  state.last_run = run_id;
  index = index_state(state);
}

}  // namespace

std::expected<WriteSession, StoreError> Store::begin_write(
    const StoreState& base, std::chrono::milliseconds wait) {
  StoreConnection& c = *connection_;
  if (c.in_transaction()) {
    return std::unexpected(c.error(StoreErrorKind::InvalidArgument,
                                   "a write session is already open"));
  }
  if (sqlite3_db_readonly(c.db.get(), "main") == 1) {
    return std::unexpected(
        c.error(StoreErrorKind::ReadOnly, "the store was opened read-only"));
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
  StoreConnection& c = *connection_;
  auto s = c.statement(Sql::SelectItemTime);
  if (!s) return std::unexpected(std::move(s.error()));
  std::vector<std::optional<std::string>> times;
  times.reserve(item_ids.size());
  for (const std::string& id : item_ids) {
    (*s)->bind(1, std::string_view(id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(c.error(row.error(), "read item times"));
    times.push_back(*row ? std::optional<std::string>((*s)->text(0))
                         : std::nullopt);
    (*s)->reset();
  }
  return times;
}

std::expected<RunRecord, StoreError> WriteSession::apply_whole(
    const RunInfo& run, std::span<const Recipient> current,
    const RunChanges& changes, std::span<const ItemTime> times) {
  return apply(run, RunScope::Whole, static_cast<std::int64_t>(current.size()),
               current, changes, times);
}

std::expected<RunRecord, StoreError> WriteSession::apply_partial(
    const RunInfo& run, std::span<const std::string> item_ids,
    std::span<const Recipient> records, const RunChanges& changes,
    std::span<const ItemTime> times) {
  if (kept_ != nullptr) {
    if (auto ready = ready_to_apply(changes); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    applied_ = true;
    auto written = write_partial(run, item_ids, records, changes, times);
    if (!written) {
      // What was written is undone now, so that a commit cannot keep half.
      connection_->roll_back();
      open_ = false;
      edit_.reset();
    }
    return written;
  }
  const std::vector<Recipient> after =
      merge_partial(base().recipients, item_ids, records);
  return apply(run, RunScope::Partial,
               static_cast<std::int64_t>(item_ids.size()), after, changes,
               times);
}

std::expected<void, StoreError> WriteSession::ready_to_apply(
    const RunChanges& changes) const {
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
  return {};
}

std::expected<RunRecord, StoreError> WriteSession::apply(
    const RunInfo& info, RunScope scope, std::int64_t items_read,
    std::span<const Recipient> after, const RunChanges& changes,
    std::span<const ItemTime> times) {
  if (auto ready = ready_to_apply(changes); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  StoreConnection& c = *connection_;
  applied_ = true;
  auto written = write(info, scope, items_read, after, changes, times);
  if (!written) {
    // What was written is undone now, so that a commit cannot keep half.
    c.roll_back();
    open_ = false;
  }
  return written;
}

std::expected<RunRecord, StoreError> WriteSession::write(
    const RunInfo& info, RunScope scope, std::int64_t items_read,
    std::span<const Recipient> after, const RunChanges& changes,
    std::span<const ItemTime> times) {
  StoreConnection& c = *connection_;
  const StoreState& before = base();
  const std::int64_t run_id = before.last_run + 1;
  Writer writer(c, run_id);

  if (auto done = write_records(writer, before, after); !done) {
    return std::unexpected(std::move(done.error()));
  }

  return finish_run(c, writer, info, scope, items_read, before.last_run,
                    static_cast<std::int64_t>(after.size()), changes, times);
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
  if (kept_ == nullptr || !applied_) return;
  // The run just committed followed the state the session held.
  const std::int64_t run = base().last_run + 1;
  if (edit_ == nullptr) {
    // A whole run: read back, since its records are the caller's to keep.
    auto state = connection_->read_state();
    if (!state) return;
    *kept_ = std::move(*state);
    *kept_index_ = index_state(*kept_);
  } else if (moved_) {
    apply_edit(fresh_, fresh_index_, *edit_, run);
    *kept_ = std::move(fresh_);
    *kept_index_ = std::move(fresh_index_);
  } else {
    apply_edit(*kept_, *kept_index_, *edit_, run);
  }
  edit_.reset();
  base_ = kept_;
  handed_over_ = true;
}

std::expected<RunRecord, StoreError> WriteSession::write_partial(
    const RunInfo& info, std::span<const std::string> item_ids,
    std::span<const Recipient> records, const RunChanges& changes,
    std::span<const ItemTime> times) {
  StoreConnection& c = *connection_;
  const StoreState& before = base();
  const StateIndex& held_index = index();
  const std::int64_t run_id = before.last_run + 1;
  Writer writer(c, run_id);
  const std::span<const Recipient> held = before.recipients;
  const std::size_t count = held.size();
  PartialLayout layout = lay_out_partial(before, held_index, item_ids, records);
  detail::PartialEdit& edit = layout.edit;
  const std::vector<std::size_t>& dropped = layout.dropped;
  const std::vector<Placed>& placed = layout.placed;
  const auto record_of = [&](const Placed& p) -> const Recipient& {
    return edit.records[p.record];
  };

  // Which held record each placed one replaces, as match_records finds it
  // over the whole state: the same place, then the same key and item, then
  // the same key. Records of items not named match themselves there (but
  // two of one item and key, moved, which it may trade; here they keep
  // their ids), so only the named items' held records (`dropped`) are left
  // for these.
  std::vector<std::size_t> match(placed.size(), NONE);  // into `dropped`
  std::vector<char> used(dropped.size(), 0);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Recipient& record = record_of(placed[i]);
    const std::size_t at = placed[i].at;
    if (at < count && held[at].recipient_key == record.recipient_key &&
        held[at].source_row_id == record.source_row_id) {
      match[i] = count_below(dropped, at);
      used[match[i]] = 1;
    }
  }
  match_the_rest(
      placed.size(),
      [&](std::size_t i) -> const Recipient& { return record_of(placed[i]); },
      dropped.size(),
      [&](std::size_t q) -> const Recipient& { return held[dropped[q]]; },
      match, used);

  // The records, in the order write() takes them, so that new ids come out
  // the same.
  std::vector<std::int64_t> inserted;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Recipient& record = record_of(placed[i]);
    std::int64_t& id = edit.ids[placed[i].record];
    if (match[i] != NONE) {
      const std::size_t j = dropped[match[i]];
      id = before.record_ids[j];
      if (held[j] == record) continue;
      auto done = writer.step(
          Sql::UpdateRecipient,
          [&](detail::Statement& s) {
            detail::bind_current(s, record);
            s.bind(4, id);
          },
          "update a recipient");
      if (!done) return std::unexpected(std::move(done.error()));
    } else {
      auto done = writer.step(
          Sql::InsertRecipient,
          [&](detail::Statement& s) { detail::bind_current(s, record); },
          "add a recipient");
      if (!done) return std::unexpected(std::move(done.error()));
      id = writer.last_id();
      inserted.push_back(id);
    }
  }
  for (std::size_t q = 0; q < dropped.size(); ++q) {
    if (used[q]) continue;
    auto done = writer.step(
        Sql::DeleteRecipient,
        [&](detail::Statement& s) { s.bind(1, before.record_ids[dropped[q]]); },
        "remove a recipient");
    if (!done) return std::unexpected(std::move(done.error()));
  }

  // The order, by write()'s rule. Records of items not named keep theirs,
  // so the two orders can differ only among the named items' ids that sit
  // between the same two of those: compare each id with that place.
  const std::size_t gap_end = count - dropped.size();
  std::vector<std::pair<std::size_t, std::int64_t>> kept_order;
  std::vector<std::pair<std::size_t, std::int64_t>> new_order;
  for (std::size_t q = 0; q < dropped.size(); ++q) {
    if (used[q]) {
      kept_order.emplace_back(dropped[q] - q, before.record_ids[dropped[q]]);
    }
  }
  for (const std::int64_t id : inserted) kept_order.emplace_back(gap_end, id);
  for (const Placed& p : placed) {
    new_order.emplace_back(p.gap, edit.ids[p.record]);
  }
  if (kept_order != new_order) {
    std::vector<std::int64_t> ids;
    ids.reserve(layout.size_after);
    std::size_t next_block = 0;
    std::size_t next_dropped = 0;
    for (std::size_t j = 0; j < count; ++j) {
      if (next_block < edit.blocks.size() && layout.block_at[next_block] == j) {
        for (const std::size_t r : edit.blocks[next_block].written) {
          ids.push_back(edit.ids[r]);
        }
        ++next_block;
      }
      if (next_dropped < dropped.size() && dropped[next_dropped] == j) {
        ++next_dropped;
        continue;
      }
      ids.push_back(before.record_ids[j]);
    }
    for (const std::size_t r : edit.appended) ids.push_back(edit.ids[r]);
    const std::string blob = detail::encode_order(ids);
    auto done = writer.step(
        Sql::UpsertOrder, [&](detail::Statement& s) { s.bind_blob(1, blob); },
        "write the order");
    if (!done) return std::unexpected(std::move(done.error()));
  }

  // The versions: only keys the run's records or the named items' held
  // ones have can have another last record; those are found by the index.
  std::vector<std::string_view> keys;
  keys.reserve(dropped.size() + placed.size());
  std::unordered_map<std::string_view, std::size_t> last_placed;
  for (const std::size_t at : dropped) keys.push_back(held[at].recipient_key);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    keys.push_back(record_of(placed[i]).recipient_key);
    last_placed[keys.back()] = i;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string_view key : keys) {
    const std::vector<std::size_t> places =
        places_of(held, held_index.keys, key, key_of);
    const Recipient* old = places.empty() ? nullptr : &held[places.back()];
    const Recipient* now = nullptr;
    std::size_t now_at = 0;
    for (auto it = places.rbegin(); it != places.rend(); ++it) {
      if (std::binary_search(dropped.begin(), dropped.end(), *it)) continue;
      now = &held[*it];
      now_at = layout.after_of(*it);
      break;
    }
    if (const auto found = last_placed.find(key); found != last_placed.end()) {
      const Placed& p = placed[found->second];
      if (now == nullptr || p.at > now_at) now = &record_of(p);
    }
    if (old != nullptr && now != nullptr && *old == *now) continue;
    if (auto added = writer.version(key, now); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }

  auto run =
      finish_run(c, writer, info, RunScope::Partial,
                 static_cast<std::int64_t>(item_ids.size()), before.last_run,
                 static_cast<std::int64_t>(layout.size_after), changes, times);
  if (!run) return run;
  edit_ = std::make_unique<detail::PartialEdit>(std::move(edit));
  return run;
}

RunChanges compute_changes(const StoreState& state,
                           std::span<const Recipient> current) {
  RunChanges changes{
      .base_run = state.last_run,
      .keys = github_ingest::detect_changes(state.recipients, current),
      .fields = {}};
  changes.fields = github_ingest::field_changes(
      state.recipients, current, changes.keys.changed_recipients);
  return changes;
}

std::vector<Recipient> merge_partial(std::span<const Recipient> state,
                                     std::span<const std::string> item_ids,
                                     std::span<const Recipient> records) {
  std::unordered_map<std::string_view, std::vector<const Recipient*>> read;
  for (const std::string& id : item_ids) read.try_emplace(id);
  for (const Recipient& record : records) {
    read[record.source_row_id].push_back(&record);
  }
  std::vector<Recipient> merged;
  merged.reserve(state.size() + records.size());
  std::unordered_set<std::string_view> placed;
  for (const Recipient& held : state) {
    const auto found = read.find(held.source_row_id);
    if (found == read.end()) {
      merged.push_back(held);
    } else if (placed.insert(found->first).second) {
      for (const Recipient* record : found->second) merged.push_back(*record);
    }
  }
  for (const Recipient& record : records) {
    if (!placed.contains(record.source_row_id)) merged.push_back(record);
  }
  return merged;
}

StateIndex index_state(const StoreState& state) {
  StateIndex index{.last_run = state.last_run,
                   .records = state.recipients.size()};
  index.items.reserve(state.recipients.size());
  index.keys.reserve(state.recipients.size());
  for (std::size_t i = 0; i < state.recipients.size(); ++i) {
    index.items.emplace_back(text_hash(state.recipients[i].source_row_id), i);
    index.keys.emplace_back(text_hash(state.recipients[i].recipient_key), i);
  }
  std::sort(index.items.begin(), index.items.end());
  std::sort(index.keys.begin(), index.keys.end());
  return index;
}

std::vector<std::size_t> item_places(const StoreState& state,
                                     const StateIndex& index,
                                     std::string_view item_id) {
  return places_of(state.recipients, index.items, item_id, item_of);
}

std::vector<std::size_t> key_places(const StoreState& state,
                                    const StateIndex& index,
                                    std::string_view key) {
  return places_of(state.recipients, index.keys, key, key_of);
}

}  // namespace service::sync::recipient_store
