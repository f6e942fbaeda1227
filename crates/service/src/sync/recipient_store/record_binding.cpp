// A record's columns bound to a statement and read back, and the SQL
// function that packs them as the current records hold them.
#include "sync/recipient_store/record_binding.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/schema.hpp"

namespace service::sync::recipient_store::detail {

// Fills thirteen parameters, `first` to `first + 12`, in the column order read_record_into
// expects; change the two together. Keep `record` alive and unchanged until the statement has run,
// since its texts are bound as borrowed.
void bind_record(Statement& statement, int first, const Recipient& record) {
  statement.bind_borrowed(first, std::string_view(record.source_row_id));
  statement.bind_borrowed(first + 1, std::string_view(record.recipient_key));
  statement.bind_borrowed(first + 2, record.discord_username);
  statement.bind_borrowed(first + 3, record.discord_user_id);
  statement.bind_borrowed(first + 4, record.avatar_hash);
  statement.bind_borrowed(first + 5, record.avatar_gh_sha);
  statement.bind_borrowed(first + 6, record.shopify_profile_url);
  statement.bind_borrowed(first + 7, record.purpose);
  statement.bind_borrowed(first + 8, record.purpose_color);
  statement.bind_borrowed(first + 9, record.vision_rx_od);
  statement.bind_borrowed(first + 10, record.vision_rx_os);
  // The encoded lists are temporaries that end with this call, so they go through bind and not
  // bind_borrowed.
  statement.bind(first + 11,
                 std::string_view(encode_list(record.product_names)));
  statement.bind(first + 12,
                 std::string_view(encode_list(record.product_shopify_urls)));
}

bool read_record_into(const Statement& statement, int first,
                      Recipient& record) {
  // Both lists are decoded before anything is assigned, as they are the only part that can fail:
  // on false, `record` is still as the caller passed it. On true every field has been overwritten,
  // so a record can be reused from row to row.
  auto names = decode_list(statement.text(first + 11));
  auto urls = decode_list(statement.text(first + 12));
  if (!names || !urls) return false;
  record.source_row_id.assign(statement.text(first));
  record.recipient_key.assign(statement.text(first + 1));
  record.discord_username = statement.optional_text(first + 2);
  record.discord_user_id = statement.optional_text(first + 3);
  record.avatar_hash = statement.optional_text(first + 4);
  record.avatar_gh_sha = statement.optional_text(first + 5);
  record.shopify_profile_url = statement.optional_text(first + 6);
  record.purpose = statement.optional_text(first + 7);
  record.purpose_color = statement.optional_text(first + 8);
  record.vision_rx_od = statement.optional_text(first + 9);
  record.vision_rx_os = statement.optional_text(first + 10);
  record.product_names = std::move(*names);
  record.product_shopify_urls = std::move(*urls);
  return true;
}

// Always uses parameters 1 to 3: the row id, the key, and one blob from pack_fields.
// read_current_into takes the same three back in this order.
void bind_current(Statement& statement, const Recipient& record) {
  statement.bind_borrowed(1, std::string_view(record.source_row_id));
  statement.bind_borrowed(2, std::string_view(record.recipient_key));
  statement.bind_blob(3, pack_fields(record));
}

// Unlike read_record_into, this changes the row id and the key before the step that can fail, so
// on false the record is partly overwritten and must be discarded.
bool read_current_into(const Statement& statement, int first,
                       Recipient& record) {
  record.source_row_id.assign(statement.text(first));
  record.recipient_key.assign(statement.text(first + 1));
  return unpack_fields(statement.blob(first + 2), record);
}

namespace {

// recipient_store_pack(9 optional texts, 2 lists as encode_list writes them)
// gives pack_fields of them.
void pack_function(sqlite3_context* context, int count, sqlite3_value** args) {
  // Its row id and key stay empty: the function is not given them, and the current records hold
  // them in columns of their own beside the blob.
  Recipient record;
  auto fields = std::array{&record.discord_username,    &record.discord_user_id,
                           &record.avatar_hash,         &record.avatar_gh_sha,
                           &record.shopify_profile_url, &record.purpose,
                           &record.purpose_color,       &record.vision_rx_od,
                           &record.vision_rx_os};
  const auto text = [&](int at) {
    // The text must be asked for before the size: sqlite3_value_text may convert the value, and
    // sqlite3_value_bytes then gives the length of the converted text.
    const unsigned char* data = sqlite3_value_text(args[at]);
    const int size = sqlite3_value_bytes(args[at]);
    return data == nullptr
               ? std::string_view()
               : std::string_view(reinterpret_cast<const char*>(data),
                                  static_cast<std::size_t>(size));
  };
  // Nine fields and two lists make 11, the count add_pack_function registers. Returning without a
  // result gives SQL NULL.
  if (count != static_cast<int>(fields.size()) + 2) return;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int at = static_cast<int>(i);
    // NULL leaves the field none while an empty text becomes a present, empty one, so the two stay
    // distinct in the packed form.
    if (sqlite3_value_type(args[at]) != SQLITE_NULL) {
      fields[i]->emplace(text(at));
    }
  }
  auto names = decode_list(text(count - 2));
  auto urls = decode_list(text(count - 1));
  if (!names || !urls) {
    sqlite3_result_error(context, "a recipient's product list is damaged", -1);
    // Must follow sqlite3_result_error, which sets the code to the general SQLITE_ERROR and would
    // overwrite this one.
    sqlite3_result_error_code(context, SQLITE_CORRUPT);
    return;
  }
  record.product_names = std::move(*names);
  record.product_shopify_urls = std::move(*urls);
  const std::string packed = pack_fields(record);
  // `packed` ends with this function, so SQLITE_TRANSIENT has SQLite take its own copy.
  sqlite3_result_blob64(context, packed.data(),
                        static_cast<sqlite3_uint64>(packed.size()),
                        SQLITE_TRANSIENT);
}

}  // namespace

// SQLite keeps functions per connection, so each connection whose SQL uses this one needs the call
// first. SQLITE_DETERMINISTIC holds as the result depends on the arguments alone;
// SQLITE_DIRECTONLY bars its use from triggers, views and other parts of the schema.
SqliteResult<void> add_pack_function(Connection& db) {
  const int code = sqlite3_create_function_v2(
      db.get(), PACK_FUNCTION, 11,
      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
      pack_function, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(db.failure(code));
  return {};
}

std::optional<Recipient> read_record(const Statement& statement, int first) {
  Recipient record;
  if (!read_record_into(statement, first, record)) return std::nullopt;
  return record;
}

// Reads seven columns, 0 to 6, and gives none when the time or the kind is not recognised. The
// last three may be NULL and are then none.
std::optional<Change> read_change(const Statement& statement) {
  auto at = parse_time(statement.text(1));
  std::optional<ChangeKind> kind;
  // The stored text is matched against change_kind_name of each kind listed. A kind added to the
  // enum must be added here too, or its rows will read as damaged.
  for (const ChangeKind known : {ChangeKind::New, ChangeKind::Changed,
                                 ChangeKind::Removed, ChangeKind::Restored}) {
    if (change_kind_name(known) == statement.text(3)) kind = known;
  }
  if (!at || !kind) return std::nullopt;
  return Change{.run = statement.integer(0),
                .at = *at,
                .key = std::string(statement.text(2)),
                .kind = *kind,
                .field = statement.optional_text(4),
                .old_value = statement.optional_text(5),
                .new_value = statement.optional_text(6)};
}

}  // namespace service::sync::recipient_store::detail
