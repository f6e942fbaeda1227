// PostgreSQL's writer of one run: every row goes in bulk, since a round
// trip a row is what a run over a network would pay. New records and the
// history's rows are COPYed, updates and deletes go as arrays in one
// statement each; the record ids come from store_info, read once under the
// write lock.
#include <string>
#include <utility>
#include <vector>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/item_times.hpp"
#include "sync/recipient_store/pg_engine.hpp"
#include "sync/recipient_store/pg_sql.hpp"

namespace service::sync::recipient_store::detail {
namespace {

// A COPY buffer is sent once it holds this much, so that a run's memory
// stays bounded whatever its size.
constexpr std::size_t COPY_PIECE = std::size_t{4} << 20;
// Updated records per statement (arrays of this many).
constexpr std::size_t UPDATE_BATCH = 5000;

// Appends the 13 columns from source_row_id to product_shopify_urls as COPY text, in the order
// PG_COPY_VERSIONS names them after state and began_run. COPY matches values to columns by
// position, so a field added or moved here must move there too, and in the rows written for
// removed versions. It writes neither a leading tab nor the closing newline: the caller does.
void append_record_fields(std::string& out, const Recipient& r) {
  append_copy_field(out, std::string_view(r.source_row_id));
  out += '\t';
  append_copy_field(out, std::string_view(r.recipient_key));
  // These nine are optional: an absent one goes out as \N, COPY's NULL, so it stays distinct from
  // an empty text, which is written as nothing between two tabs.
  for (const auto* field :
       {&r.discord_username, &r.discord_user_id, &r.avatar_hash,
        &r.avatar_gh_sha, &r.shopify_profile_url, &r.purpose, &r.purpose_color,
        &r.vision_rx_od, &r.vision_rx_os}) {
    out += '\t';
    append_copy_field(out, *field);
  }
  out += '\t';
  append_copy_field(out, std::string_view(encode_list(r.product_names)));
  out += '\t';
  append_copy_field(out, std::string_view(encode_list(r.product_shopify_urls)));
}

// bytea's hex form for use inside an array literal, with a single backslash: the byte 0x0a gives
// \x0a. append_array_element then doubles the backslash and the server's array parser halves it
// again. append_copy_bytes differs in writing the doubled backslash itself, since COPY does the
// unescaping there.
std::string hex_bytes(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a byte from 0x80 up could be a negative char and index before HEX; as
    // unsigned, 0xe9 gives HEX[14] and HEX[9], "e9".
    const auto byte = static_cast<unsigned char>(c);
    out += HEX[byte >> 4];
    out += HEX[byte & 0xf];
  }
  return out;
}

// Gathers a run's rows in one buffer per table and sends each when it is full or at flush(). Until
// then the rows exist in memory alone, and no destructor here sends them, so flush() has to
// succeed before the run is committed. The order, the item times and the run's own row are not
// buffered: their methods send at once.
class PgWriter final : public RunWriter {
 public:
  PgWriter(PgEngine& engine, std::int64_t run)
      : RunWriter(run), e_(engine), run_text_(std::to_string(run)) {}

  // Queues the record by address, without copying it: the Recipient must stay alive and in place
  // until its batch is sent, by the 5000th queued update or by flush().
  std::expected<void, StoreError> update_record(const Recipient& record,
                                                std::int64_t id) override {
    updates_.emplace_back(id, &record);
    if (updates_.size() >= UPDATE_BATCH) return flush_updates();
    return {};
  }

  // Gives the new record its id without a round trip per row: the counter is read at the first
  // insert, counted up here, and stored again by flush_records(). If the counter reads 41, two
  // inserts return 41 and 42, and 43 is stored.
  std::expected<std::int64_t, StoreError> insert_record(
      const Recipient& record) override {
    if (next_id_ == 0) {
      auto rows = e_.run("next_record_id", {}, "add a recipient");
      if (!rows) return std::unexpected(std::move(rows.error()));
      next_id_ = rows->integer(0, 0);
    }
    const std::int64_t id = next_id_++;
    inserts_ += std::to_string(id);
    inserts_ += '\t';
    append_copy_field(inserts_, std::string_view(record.source_row_id));
    inserts_ += '\t';
    append_copy_field(inserts_, std::string_view(record.recipient_key));
    inserts_ += '\t';
    append_copy_bytes(inserts_, pack_fields(record));
    inserts_ += '\n';
    // Tested after the row is added, so the buffer may pass 4 MiB by part of a row but a row is
    // never split between two COPYs.
    if (inserts_.size() >= COPY_PIECE) {
      if (auto done = send(PG_COPY_RECIPIENTS, inserts_, "add a recipient");
          !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    return id;
  }

  // Ids wait here until flush(); unlike updates, they have no batch limit that sends them earlier.
  std::expected<void, StoreError> delete_record(std::int64_t id) override {
    deletes_.push_back(id);
    return {};
  }

  std::expected<void, StoreError> write_order(
      std::span<const std::int64_t> ids) override {
    // The text must outlive the call below: PgParams keeps a pointer to a string_view's data, not
    // a copy. It is sent in binary format, so the encoded order needs no escaping and may hold any
    // byte.
    const std::string bytes = encode_order(ids);
    PgParams params;
    params.add(std::string_view(bytes));
    auto done = e_.run("upsert_order", params, "write the order");
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

  std::expected<void, StoreError> change(std::string_view key, ChangeKind kind,
                                         const FieldChange* field) override {
    changes_ += run_text_;
    changes_ += '\t';
    append_copy_field(changes_, key);
    changes_ += '\t';
    // Appended without escaping, so a kind's name must hold no tab, newline or backslash.
    changes_ += change_kind_name(kind);
    if (field != nullptr) {
      changes_ += '\t';
      append_copy_field(changes_, std::string_view(field->field));
      changes_ += '\t';
      append_copy_field(changes_, field->old_value);
      changes_ += '\t';
      append_copy_field(changes_, field->new_value);
    } else {
      // A change without a field still fills the three columns field, old_value and new_value,
      // since COPY refuses a row with fewer columns than its list.
      changes_ += "\t\\N\t\\N\t\\N";
    }
    changes_ += '\n';
    return sent_when_full(PG_COPY_CHANGES, changes_, "write a change");
  }

  std::expected<void, StoreError> edit(
      std::string_view key, std::string_view field, bool watched,
      const std::optional<std::string>& old_value,
      const std::optional<std::string>& new_value) override {
    edits_ += run_text_;
    edits_ += '\t';
    append_copy_field(edits_, key);
    edits_ += '\t';
    append_copy_field(edits_, field);
    edits_ += watched ? "\t1\t" : "\t0\t";
    append_copy_field(edits_, old_value);
    edits_ += '\t';
    append_copy_field(edits_, new_value);
    edits_ += '\n';
    return sent_when_full(PG_COPY_EDITS, edits_, "write an edit");
  }

  // Sends whatever is still buffered and stops at the first failure. A second call with nothing
  // new queued sends no rows, as empty buffers are skipped.
  std::expected<void, StoreError> flush() override {
    if (auto done = flush_records(); !done) return done;
    if (auto done = send(PG_COPY_VERSIONS, versions_, "add a version"); !done) {
      return done;
    }
    if (auto done = send(PG_COPY_CHANGES, changes_, "write a change"); !done) {
      return done;
    }
    return send(PG_COPY_EDITS, edits_, "write an edit");
  }

  // Tells for each key, by its position, whether a version of it began in an earlier run. The
  // strict comparison with this run's number leaves out versions this writer has already sent, so
  // the answer does not depend on how much of the buffer has gone out.
  std::expected<std::vector<char>, StoreError> known_before(
      std::span<const std::string> keys) override {
    std::vector<char> known(keys.size(), 0);
    if (keys.empty()) return known;
    PgParams params;
    params.add_text_form(text_array(keys));
    params.add(run());
    // ORDINALITY numbers the keys from 1, so the rows may come back in any order: for keys a, b, c
    // with a and c known, n is 1 and 3 and the result is {1, 0, 1}. The explicit COLLATE settles
    // which collation compares the two sides, as the array's elements carry the database's default
    // and the column "C".
    auto rows = e_.db().query(
        "SELECT k.n FROM unnest($1::text[]) WITH ORDINALITY AS k (key, n) "
        "WHERE EXISTS (SELECT 1 FROM versions AS v WHERE v.recipient_key = "
        "k.key COLLATE \"C\" AND v.began_run < $2::bigint)",
        params);
    if (!rows) return std::unexpected(e_.error(rows.error(), "read versions"));
    for (int row = 0; row < rows->size(); ++row) {
      const std::int64_t n = rows->integer(row, 0);
      if (n >= 1 && static_cast<std::size_t>(n) <= known.size()) {
        known[static_cast<std::size_t>(n - 1)] = 1;
      }
    }
    return known;
  }

  // Makes the stored times equal to the given ones by writing the differences alone: the stored
  // rows are read, compared, and then upserted or deleted.
  std::expected<void, StoreError> replace_item_times(
      std::span<const ItemTime> times) override {
    auto held = e_.run("select_all_item_times", {}, "read item times");
    if (!held) return std::unexpected(std::move(held.error()));
    int row = 0;
    const ItemTimeDiff diff = diff_item_times(
        times, [&](std::string_view& id, std::string_view& time) {
          // Hands the diff one stored row per call, and false at the end. The views point into
          // held's result, which therefore has to live as long as the comparison runs.
          if (row >= held->size()) return false;
          id = held->text(row, 0);
          time = held->text(row, 1);
          ++row;
          return true;
        });
    if (auto done = upsert_times(diff.write); !done) return done;
    if (diff.drop.empty()) return {};
    PgParams params;
    params.add_text_form(text_array(diff.drop));
    auto done = e_.run("delete_item_times", params, "drop an item time");
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

  std::expected<void, StoreError> update_item_times(
      std::span<const ItemTime> times) override {
    // In their order, the last of a repeated id counting, as one by one.
    const std::vector<const ItemTime*> latest = latest_by_id(times);
    return upsert_times(latest);
  }

  // Sends the run's row at once. The parameters are positional: their order here must match the
  // placeholders of the insert_run statement, 15 in all.
  std::expected<void, StoreError> insert_run(const RunRecord& run) override {
    // Named locals because the parameters below only point at these texts; a temporary would be
    // gone before the statement is sent.
    const std::string started = format_time(run.started_at);
    const std::string ended = format_time(run.ended_at);
    PgParams params(15);
    params.add(run.id);
    params.add(run.base_run);
    params.add(std::string_view(started));
    params.add(std::string_view(ended));
    params.add(std::string_view(run.source));
    params.add(
        std::string_view(run.scope == RunScope::Whole ? "whole" : "partial"));
    params.add(run.recipients);
    params.add(run.items_read);
    params.add(run.warnings);
    params.add(run.new_count);
    params.add(run.changed_count);
    params.add(run.removed_count);
    params.add(run.restored_count);
    // An absent count is stored as NULL, which keeps "not known" apart from a count of 0.
    if (run.github_requests) {
      params.add(*run.github_requests);
    } else {
      params.add_null();
    }
    if (run.github_points) {
      params.add(*run.github_points);
    } else {
      params.add_null();
    }
    auto done = e_.run("insert_run", params, "record the run");
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

 protected:
  // Queues one version row: the whole record when now is set, or a "removed" row that carries
  // nothing but the key. The key argument is used for the removed row alone; a present one takes
  // the key from its record.
  std::expected<void, StoreError> queue_version(std::string_view key,
                                                const Recipient* now) override {
    versions_ += now != nullptr ? "present\t" : "removed\t";
    versions_ += run_text_;
    versions_ += '\t';
    if (now != nullptr) {
      append_record_fields(versions_, *now);
    } else {
      versions_ += "\\N\t";
      append_copy_field(versions_, key);
      // The 11 columns after recipient_key: nine optional texts and two lists. With state,
      // began_run, source_row_id and the key that makes the 15 columns of PG_COPY_VERSIONS.
      for (int i = 0; i < 11; ++i) versions_ += "\t\\N";
    }
    versions_ += '\n';
    return sent_when_full(PG_COPY_VERSIONS, versions_, "add a version");
  }

 private:
  std::expected<void, StoreError> send(const char* sql, std::string& rows,
                                       std::string_view doing) {
    if (rows.empty()) return {};
    auto done = e_.db().copy_in(sql, rows);
    // Emptied on failure too, so a failed batch cannot be sent again by a later call: the caller
    // has to give up the run, not retry.
    rows.clear();
    if (!done) return std::unexpected(e_.error(done.error(), doing));
    return {};
  }

  std::expected<void, StoreError> sent_when_full(const char* sql,
                                                 std::string& rows,
                                                 std::string_view doing) {
    if (rows.size() < COPY_PIECE) return {};
    return send(sql, rows, doing);
  }

  // Builds four parallel arrays, the nth element of each belonging to the nth record, and lets
  // unnest turn them back into rows. All four must grow together, as unnest fills a shorter one
  // with NULLs. An id should occur once in a batch: PostgreSQL applies just one of several rows
  // joined to the same target, and does not say which.
  std::expected<void, StoreError> flush_updates() {
    if (updates_.empty()) return {};
    std::string ids = "{";
    std::string items = "{";
    std::string keys = "{";
    std::string fields = "{";
    for (const auto& [id, record] : updates_) {
      // A size of 1 is the opening brace alone, so the first element gets no comma. Testing ids
      // serves for all four arrays, since its elements are never empty.
      if (ids.size() > 1) {
        ids += ',';
        items += ',';
        keys += ',';
        fields += ',';
      }
      ids += std::to_string(id);
      append_array_element(items, std::string_view(record->source_row_id));
      append_array_element(keys, std::string_view(record->recipient_key));
      append_array_element(fields,
                           std::string_view(hex_bytes(pack_fields(*record))));
    }
    // The arrays now hold copies of everything, so the borrowed record pointers can be dropped
    // before the query.
    updates_.clear();
    PgParams params;
    params.add_text_form(ids + '}');
    params.add_text_form(items + '}');
    params.add_text_form(keys + '}');
    params.add_text_form(fields + '}');
    auto done = e_.db().query(
        "UPDATE recipients AS r SET source_row_id = v.item, recipient_key = "
        "v.key, fields = v.fields FROM unnest($1::bigint[], $2::text[], "
        "$3::text[], $4::bytea[]) AS v (id, item, key, fields) "
        "WHERE r.record_id = v.id",
        params);
    if (!done)
      return std::unexpected(e_.error(done.error(), "update a recipient"));
    return {};
  }

  // Sends the queued deletes, then the updates, then the inserts still buffered, and last the id
  // counter.
  std::expected<void, StoreError> flush_records() {
    if (!deletes_.empty()) {
      std::string ids = "{";
      for (const std::int64_t id : deletes_) {
        if (ids.size() > 1) ids += ',';
        ids += std::to_string(id);
      }
      deletes_.clear();
      PgParams params;
      params.add_text_form(ids + '}');
      auto done = e_.run("delete_recipients", params, "remove a recipient");
      if (!done) return std::unexpected(std::move(done.error()));
    }
    if (auto done = flush_updates(); !done) return done;
    if (auto done = send(PG_COPY_RECIPIENTS, inserts_, "add a recipient");
        !done) {
      return done;
    }
    // Still 0 when no record was inserted, and then the stored counter is left alone. Otherwise it
    // must be stored, or the next run would give out the same ids again.
    if (next_id_ != 0) {
      PgParams params;
      params.add(next_id_);
      auto done = e_.run("set_next_record_id", params, "add a recipient");
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return {};
  }

  // Writes all the times in one statement, as two parallel arrays of ids and times; an empty list
  // costs no round trip.
  std::expected<void, StoreError> upsert_times(
      std::span<const ItemTime* const> times) {
    if (times.empty()) return {};
    std::string ids = "{";
    std::string at = "{";
    for (const ItemTime* time : times) {
      if (ids.size() > 1) {
        ids += ',';
        at += ',';
      }
      append_array_element(ids, std::string_view(time->item_id));
      append_array_element(at, std::string_view(time->updated_at));
    }
    PgParams params;
    params.add_text_form(ids + '}');
    params.add_text_form(at + '}');
    auto done = e_.run("upsert_item_times", params, "write an item time");
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

  // Borrowed: the engine must outlive the writer.
  PgEngine& e_;
  std::string run_text_;
  std::int64_t next_id_ = 0;  // 0: not read yet
  std::vector<std::pair<std::int64_t, const Recipient*>> updates_{};
  std::vector<std::int64_t> deletes_{};
  std::string inserts_{};
  std::string versions_{};
  std::string changes_{};
  std::string edits_{};
};

}  // namespace

// Copies a whole dump into the store, keeping its run numbers and record ids instead of giving out
// new ones. The writer's 0 reaches no row: of its methods, this uses only those that send at once
// and ignore its run number, so it needs no flush().
std::expected<void, StoreError> PgEngine::load(const StoreDump& dump) {
  PgWriter writer(*this, 0);
  for (const RunRecord& run : dump.runs) {
    if (auto done = writer.insert_run(run); !done) return done;
  }
  // Unlike the writer's send, this leaves the buffer as it is, so each table below starts by
  // clearing it; otherwise the previous table's rows would be sent again under the wrong columns.
  const auto send =
      [&](const char* sql, const std::string& rows,
          std::string_view doing) -> std::expected<void, StoreError> {
    if (rows.empty()) return {};
    auto done = db_.copy_in(sql, rows);
    if (!done) return std::unexpected(error(done.error(), doing));
    return {};
  };
  std::string rows;
  for (std::size_t i = 0; i < dump.state.recipients.size(); ++i) {
    const Recipient& r = dump.state.recipients[i];
    // record_ids runs parallel to recipients: the id at i belongs to the recipient at i, so it
    // must be at least as long.
    rows += std::to_string(dump.state.record_ids[i]);
    rows += '\t';
    append_copy_field(rows, std::string_view(r.source_row_id));
    rows += '\t';
    append_copy_field(rows, std::string_view(r.recipient_key));
    rows += '\t';
    append_copy_bytes(rows, pack_fields(r));
    rows += '\n';
  }
  if (auto done = send(PG_COPY_RECIPIENTS, rows, "add a recipient"); !done) {
    return done;
  }
  if (!dump.state.record_ids.empty()) {
    if (auto done = writer.write_order(dump.state.record_ids); !done) {
      return done;
    }
  }
  // The counter comes from the dump, as the rows above bypassed insert_record. It must lie above
  // every id copied, or a later insert would reuse one.
  PgParams next;
  next.add(dump.next_record_id);
  if (auto done = run("set_next_record_id", next, "copy"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  rows.clear();
  for (const StoreDump::VersionRow& version : dump.versions) {
    rows += version.record ? "present\t" : "removed\t";
    // Each version keeps the run it began in, where the writer puts its own run number on every
    // row.
    rows += std::to_string(version.began_run);
    rows += '\t';
    if (version.record) {
      append_record_fields(rows, *version.record);
    } else {
      rows += "\\N\t";
      append_copy_field(rows, std::string_view(version.key));
      for (int i = 0; i < 11; ++i) rows += "\t\\N";
    }
    rows += '\n';
  }
  if (auto done = send(PG_COPY_VERSIONS, rows, "add a version"); !done) {
    return done;
  }
  rows.clear();
  for (const Change& change : dump.changes) {
    rows += std::to_string(change.run);
    rows += '\t';
    append_copy_field(rows, std::string_view(change.key));
    rows += '\t';
    rows += change_kind_name(change.kind);
    // The same three columns as in the writer's change(): for a change without a field all three
    // are absent and become \N.
    for (const auto* value :
         {&change.field, &change.old_value, &change.new_value}) {
      rows += '\t';
      append_copy_field(rows, *value);
    }
    rows += '\n';
  }
  if (auto done = send(PG_COPY_CHANGES, rows, "write a change"); !done) {
    return done;
  }
  rows.clear();
  for (const Edit& edit : dump.edits) {
    rows += std::to_string(edit.run);
    rows += '\t';
    append_copy_field(rows, std::string_view(edit.key));
    rows += '\t';
    append_copy_field(rows, std::string_view(edit.field));
    rows += edit.watched ? "\t1\t" : "\t0\t";
    append_copy_field(rows, edit.old_value);
    rows += '\t';
    append_copy_field(rows, edit.new_value);
    rows += '\n';
  }
  if (auto done = send(PG_COPY_EDITS, rows, "write an edit"); !done) {
    return done;
  }
  if (auto done = writer.update_item_times(dump.item_times); !done) {
    return done;
  }
  // One statement and so one round trip per entry, unlike the tables above.
  for (const auto& [name, value] : dump.meta) {
    PgParams params;
    params.add(std::string_view(name));
    params.add(std::string_view(value));
    if (auto done = run("upsert_meta", params, "write the store's meta");
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

// The writer keeps a reference to this engine, so it must be destroyed or left unused before the
// engine goes.
std::unique_ptr<RunWriter> PgEngine::writer(std::int64_t run) {
  return std::make_unique<PgWriter>(*this, run);
}

}  // namespace service::sync::recipient_store::detail
