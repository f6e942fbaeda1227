/*
 * Turns the columns of PostgreSQL result rows into the store's records, runs and changes. Columns
 * are found by position, so the readers depend on the order of the select lists in pg_sql.cpp, and
 * a column added or moved there has to be matched here. Lists, packed fields, times and change
 * kinds are checked as they are decoded; one that does not parse fails the whole row, reported as
 * none or false.
 */
#include "sync/recipient_store/pg_rows.hpp"

#include <string>
#include <utility>

#include "sync/recipient_store/codec.hpp"

namespace service::sync::recipient_store::detail {

// In select_versions the record starts at column 3, after the two runs and the state, so its lists
// are columns 14 and 15; in select_dated_versions it starts at column 5.
std::optional<Recipient> read_record(const PgRows& rows, int row, int first) {
  auto names = decode_list(rows.text(row, first + 11));
  auto urls = decode_list(rows.text(row, first + 12));
  if (!names || !urls) return std::nullopt;
  Recipient record;
  record.source_row_id.assign(rows.text(row, first));
  record.recipient_key.assign(rows.text(row, first + 1));
  record.discord_username = rows.optional_text(row, first + 2);
  record.discord_user_id = rows.optional_text(row, first + 3);
  record.avatar_hash = rows.optional_text(row, first + 4);
  record.avatar_gh_sha = rows.optional_text(row, first + 5);
  record.shopify_profile_url = rows.optional_text(row, first + 6);
  record.purpose = rows.optional_text(row, first + 7);
  record.purpose_color = rows.optional_text(row, first + 8);
  record.vision_rx_od = rows.optional_text(row, first + 9);
  record.vision_rx_os = rows.optional_text(row, first + 10);
  record.product_names = std::move(*names);
  record.product_shopify_urls = std::move(*urls);
  return record;
}

// In select_recipients the record starts at column 1, after record_id. The item and key are
// assigned before the fields are decoded, so after false `record` is already partly overwritten
// and must not be used.
bool read_current_into(const PgRows& rows, int row, int first,
                       Recipient& record) {
  record.source_row_id.assign(rows.text(row, first));
  record.recipient_key.assign(rows.text(row, first + 1));
  const auto fields = decode_bytea(rows.text(row, first + 2));
  return fields && unpack_fields(*fields, record);
}

std::optional<RunRecord> read_run(const PgRows& rows, int row) {
  auto started = parse_time(rows.text(row, 2));
  auto ended = parse_time(rows.text(row, 3));
  if (!started || !ended) return std::nullopt;
  // Keeps a NULL count unset, distinct from a stored 0.
  const auto optional_integer = [&](int column) {
    return rows.is_null(row, column) ? std::nullopt
                                     : std::optional(rows.integer(row, column));
  };
  // Any scope other than "partial" reads as Whole; the table's CHECK admits only those two words.
  return RunRecord{
      .id = rows.integer(row, 0),
      .base_run = rows.integer(row, 1),
      .started_at = *started,
      .ended_at = *ended,
      .source = std::string(rows.text(row, 4)),
      .scope =
          rows.text(row, 5) == "partial" ? RunScope::Partial : RunScope::Whole,
      .recipients = rows.integer(row, 6),
      .items_read = rows.integer(row, 7),
      .warnings = rows.integer(row, 8),
      .new_count = rows.integer(row, 9),
      .changed_count = rows.integer(row, 10),
      .removed_count = rows.integer(row, 11),
      .restored_count = rows.integer(row, 12),
      .github_requests = optional_integer(13),
      .github_points = optional_integer(14),
  };
}

std::optional<Change> read_change(const PgRows& rows, int row) {
  auto at = parse_time(rows.text(row, 1));
  std::optional<ChangeKind> kind;
  // A name that matches none of the four leaves `kind` empty, which fails the row below.
  for (const ChangeKind known : {ChangeKind::New, ChangeKind::Changed,
                                 ChangeKind::Removed, ChangeKind::Restored}) {
    if (change_kind_name(known) == rows.text(row, 3)) kind = known;
  }
  if (!at || !kind) return std::nullopt;
  return Change{.run = rows.integer(row, 0),
                .at = *at,
                .key = std::string(rows.text(row, 2)),
                .kind = *kind,
                .field = rows.optional_text(row, 4),
                .old_value = rows.optional_text(row, 5),
                .new_value = rows.optional_text(row, 6)};
}

}  // namespace service::sync::recipient_store::detail
