// Opening a store, its reads, and the mapping of SQLite's failures.
//
// Over SQLite's C API and a small RAII layer of our own (sqlite.hpp) rather
// than SQLiteCpp: SQLiteCpp reports failures by throwing, so every call
// would need a catch to keep exceptions off our interface, and the extended
// result codes (SQLITE_FULL, SQLITE_IOERR_WRITE, SQLITE_BUSY) we map to
// errors are plain values in the C API.
#include "sync/recipient_store/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/new_file.hpp"
#include "sync/recipient_store/schema.hpp"

namespace service::sync::recipient_store {
namespace detail {
namespace {

constexpr const char* RECORD_COLUMNS =
    "source_row_id, recipient_key, discord_username, discord_user_id, "
    "avatar_hash, avatar_gh_sha, shopify_profile_url, purpose, purpose_color, "
    "vision_rx_od, vision_rx_os, product_names, product_shopify_urls";

constexpr const char* RUN_COLUMNS =
    "SELECT run_id, base_run, started_at, ended_at, source, scope, "
    "recipients, items_read, warnings, new_count, changed_count, "
    "removed_count, restored_count, github_requests, github_points";

// "(?, ..., ?), ...": `count` rows of `width` parameters each.
std::string parameter_rows(int width, std::size_t count) {
  std::string row = "(?";
  for (int i = 1; i < width; ++i) row += ", ?";
  row += ')';
  std::string rows = row;
  for (std::size_t i = 1; i < count; ++i) rows += ", " + row;
  return rows;
}

std::string sql_text(Sql which) {
  const std::string columns = RECORD_COLUMNS;
  switch (which) {
    case Sql::Begin:
      return "BEGIN";
    case Sql::BeginImmediate:
      return "BEGIN IMMEDIATE";
    case Sql::Commit:
      return "COMMIT";
    case Sql::Rollback:
      return "ROLLBACK";
    case Sql::MaxRun:
      return "SELECT COALESCE(MAX(run_id), 0) FROM runs";
    case Sql::SelectOrder:
      return "SELECT record_ids FROM recipient_order WHERE id = 1";
    case Sql::CountRecipients:
      return "SELECT count(*) FROM recipients";
    case Sql::SelectRecipients:
      return "SELECT record_id, source_row_id, recipient_key, fields "
             "FROM recipients ORDER BY record_id";
    case Sql::InsertRecipient:
      return "INSERT INTO recipients (source_row_id, recipient_key, fields) "
             "VALUES (?1, ?2, ?3)";
    case Sql::UpdateRecipient:
      return "UPDATE recipients SET source_row_id = ?1, recipient_key = ?2, "
             "fields = ?3 WHERE record_id = ?4";
    case Sql::DeleteRecipient:
      return "DELETE FROM recipients WHERE record_id = ?1";
    case Sql::UpsertOrder:
      return "INSERT INTO recipient_order (id, record_ids) VALUES (1, ?1) "
             "ON CONFLICT (id) DO UPDATE SET record_ids = excluded.record_ids";
    // OR ROLLBACK on the run's batch inserts: a failed row ends the run's
    // transaction anyway, and then SQLite keeps no statement journal, which
    // copied each page a batch touched to a temporary file.
    case Sql::InsertVersion:
    case Sql::InsertVersions:
      return "INSERT OR ROLLBACK INTO versions (state, began_run, " + columns +
             ") VALUES " +
             parameter_rows(VERSION_WIDTH,
                            which == Sql::InsertVersion ? 1 : ROW_BATCH);
    case Sql::HasVersionBefore:
      return "SELECT EXISTS (SELECT 1 FROM versions "
             "WHERE recipient_key = ?1 AND began_run < ?2)";
    case Sql::InsertChange:
    case Sql::InsertChanges:
      return "INSERT OR ROLLBACK INTO changes (run_id, recipient_key, kind, "
             "field, old_value, new_value) VALUES " +
             parameter_rows(CHANGE_WIDTH,
                            which == Sql::InsertChange ? 1 : ROW_BATCH);
    case Sql::InsertEdit:
    case Sql::InsertEdits:
      return "INSERT OR ROLLBACK INTO edits (run_id, recipient_key, field, "
             "watched, old_value, new_value) VALUES " +
             parameter_rows(EDIT_WIDTH,
                            which == Sql::InsertEdit ? 1 : ROW_BATCH);

    case Sql::InsertRun:
      return "INSERT INTO runs (run_id, base_run, started_at, ended_at, "
             "source, scope, recipients, items_read, warnings, new_count, "
             "changed_count, removed_count, restored_count, github_requests, "
             "github_points) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
             "?11, ?12, ?13, ?14, ?15)";
    case Sql::SelectRuns:
      return std::string(RUN_COLUMNS) +
             " FROM runs WHERE run_id > ?1 ORDER BY run_id";
    case Sql::SelectLastWholeRun:
      return std::string(RUN_COLUMNS) +
             " FROM runs WHERE scope = 'whole' ORDER BY run_id DESC LIMIT 1";
    case Sql::SelectItemTime:
      return "SELECT updated_at FROM item_times WHERE item_id = ?1";
    case Sql::SelectItemTimes:
      return "SELECT item_id, updated_at FROM item_times ORDER BY item_id";
    case Sql::UpsertItemTime:
      return "INSERT INTO item_times (item_id, updated_at) VALUES (?1, ?2) "
             "ON CONFLICT (item_id) DO UPDATE SET updated_at = "
             "excluded.updated_at WHERE updated_at IS NOT excluded.updated_at";
    case Sql::DeleteItemTime:
      return "DELETE FROM item_times WHERE item_id = ?1";
    case Sql::SelectMeta:
      return "SELECT value FROM meta WHERE name = ?1";
    case Sql::UpsertMeta:
      return "INSERT INTO meta (name, value) VALUES (?1, ?2) "
             "ON CONFLICT (name) DO UPDATE SET value = excluded.value";
    case Sql::SelectChangesAfterRun:
      return "SELECT c.run_id, r.ended_at, c.recipient_key, c.kind, c.field, "
             "c.old_value, c.new_value FROM changes AS c "
             "JOIN runs AS r ON r.run_id = c.run_id "
             "WHERE c.run_id > ?1 ORDER BY c.change_id";
    case Sql::SelectChangesSince:
      return "SELECT c.run_id, r.ended_at, c.recipient_key, c.kind, c.field, "
             "c.old_value, c.new_value FROM changes AS c "
             "JOIN runs AS r ON r.run_id = c.run_id "
             "WHERE c.run_id IN (SELECT run_id FROM runs WHERE ended_at >= ?1) "
             "ORDER BY c.change_id";
    case Sql::SelectVersions:
      return "SELECT began_run, lead(began_run) OVER (ORDER BY version_id), "
             "state, " +
             columns +
             " FROM versions WHERE recipient_key = ?1 ORDER BY version_id";
    case Sql::Count:
      break;
  }
  return {};
}

// One line of the first damage only: it names pages and tables, no data.
constexpr const char* CHECK_PRAGMA = "PRAGMA quick_check(1)";

bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

std::expected<Statement*, StoreError> StoreConnection::statement(Sql which) {
  auto& slot = statements[static_cast<std::size_t>(which)];
  if (!slot) {
    auto prepared = db.prepare(sql_text(which));
    if (!prepared) return std::unexpected(error(prepared.error(), "prepare"));
    slot.emplace(std::move(*prepared));
  }
  return &*slot;
}

std::expected<void, StoreError> StoreConnection::run(Sql which) {
  auto prepared = statement(which);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto done = (*prepared)->run();
  if (!done) {
    const char* doing = which == Sql::Commit ? "commit" : "begin a transaction";
    return std::unexpected(error(done.error(), doing));
  }
  return {};
}

void StoreConnection::set_wait(std::chrono::milliseconds wait) {
  const auto bounded = std::clamp<std::chrono::milliseconds::rep>(
      wait.count(), 0, std::numeric_limits<int>::max());
  // Only fails for a closed connection.
  static_cast<void>(sqlite3_busy_timeout(db.get(), static_cast<int>(bounded)));
}

bool StoreConnection::in_transaction() const {
  return sqlite3_get_autocommit(db.get()) == 0;
}

void StoreConnection::roll_back() {
  if (!in_transaction()) return;
  auto prepared = statement(Sql::Rollback);
  if (prepared) static_cast<void>((*prepared)->run());
}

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
  statement.bind(first + 11,
                 std::string_view(encode_list(record.product_names)));
  statement.bind(first + 12,
                 std::string_view(encode_list(record.product_shopify_urls)));
}

bool read_record_into(const Statement& statement, int first,
                      Recipient& record) {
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

void bind_current(Statement& statement, const Recipient& record) {
  statement.bind_borrowed(1, std::string_view(record.source_row_id));
  statement.bind_borrowed(2, std::string_view(record.recipient_key));
  statement.bind_blob(3, pack_fields(record));
}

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
  Recipient record;
  auto fields = std::array{&record.discord_username,    &record.discord_user_id,
                           &record.avatar_hash,         &record.avatar_gh_sha,
                           &record.shopify_profile_url, &record.purpose,
                           &record.purpose_color,       &record.vision_rx_od,
                           &record.vision_rx_os};
  const auto text = [&](int at) {
    const unsigned char* data = sqlite3_value_text(args[at]);
    const int size = sqlite3_value_bytes(args[at]);
    return data == nullptr
               ? std::string_view()
               : std::string_view(reinterpret_cast<const char*>(data),
                                  static_cast<std::size_t>(size));
  };
  if (count != static_cast<int>(fields.size()) + 2) return;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int at = static_cast<int>(i);
    if (sqlite3_value_type(args[at]) != SQLITE_NULL) {
      fields[i]->emplace(text(at));
    }
  }
  auto names = decode_list(text(count - 2));
  auto urls = decode_list(text(count - 1));
  if (!names || !urls) {
    sqlite3_result_error(context, "a recipient's product list is damaged", -1);
    sqlite3_result_error_code(context, SQLITE_CORRUPT);
    return;
  }
  record.product_names = std::move(*names);
  record.product_shopify_urls = std::move(*urls);
  const std::string packed = pack_fields(record);
  sqlite3_result_blob64(context, packed.data(),
                        static_cast<sqlite3_uint64>(packed.size()),
                        SQLITE_TRANSIENT);
}

}  // namespace

SqliteResult<void> add_pack_function(Connection& db) {
  const int code = sqlite3_create_function_v2(
      db.get(), PACK_FUNCTION, 11,
      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
      pack_function, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(db.failure(code));
  return {};
}

SqliteResult<std::optional<std::string>> first_damage(Connection& db) {
  // CHECK_PRAGMA: see the benchmarks' README for what each costs.
  auto check = db.prepare(CHECK_PRAGMA);
  if (!check) return std::unexpected(std::move(check.error()));
  auto row = check->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  std::string_view first = check->text(0);
  if (first == "ok") return std::nullopt;
  // "*** in database main ***\n" heads the text; a message is one line.
  if (const auto heading = first.find("***\n");
      heading != std::string_view::npos) {
    first.remove_prefix(heading + 4);
  }
  std::string damage(first);
  std::ranges::replace(damage, '\n', ' ');
  return damage;
}

std::expected<void, StoreError> integrity_result(
    const StoreConnection& c,
    const SqliteResult<std::optional<std::string>>& damage) {
  if (!damage) {
    return std::unexpected(c.error(damage.error(), "check the store"));
  }
  if (*damage) {
    return std::unexpected(c.error(
        StoreErrorKind::Corrupt,
        "the store is damaged (restore it from a backup): " + **damage));
  }
  return {};
}

std::optional<Recipient> read_record(const Statement& statement, int first) {
  Recipient record;
  if (!read_record_into(statement, first, record)) return std::nullopt;
  return record;
}

std::expected<StoreState, StoreError> StoreConnection::read_state_open() {
  StoreState state;
  auto max_run = statement(Sql::MaxRun);
  if (!max_run) return std::unexpected(std::move(max_run.error()));
  if (auto row = (*max_run)->step(); !row) {
    return std::unexpected(error(row.error(), "read the runs"));
  }
  state.last_run = (*max_run)->integer(0);
  (*max_run)->reset();

  std::optional<std::vector<std::int64_t>> order;
  auto select_order = statement(Sql::SelectOrder);
  if (!select_order) return std::unexpected(std::move(select_order.error()));
  auto order_row = (*select_order)->step();
  if (!order_row) {
    return std::unexpected(error(order_row.error(), "read the order"));
  }
  if (*order_row) {
    order = decode_order((*select_order)->text(0));
    if (!order) {
      (*select_order)->reset();
      return std::unexpected(
          error(StoreErrorKind::Corrupt, "the order record is damaged"));
    }
  }
  (*select_order)->reset();

  // The records in id order, then arranged as the order record says.
  auto count = statement(Sql::CountRecipients);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto row = (*count)->step(); !row) {
    return std::unexpected(error(row.error(), "read the recipients"));
  }
  const auto expected = static_cast<std::size_t>((*count)->integer(0));
  (*count)->reset();
  std::vector<std::int64_t> ids;
  std::vector<Recipient> records;
  ids.reserve(expected);
  records.reserve(expected);
  auto select = statement(Sql::SelectRecipients);
  if (!select) return std::unexpected(std::move(select.error()));
  for (;;) {
    auto row = (*select)->step();
    if (!row) return std::unexpected(error(row.error(), "read the recipients"));
    if (!*row) break;
    if (!read_current_into(**select, 1, records.emplace_back())) {
      (*select)->reset();
      return std::unexpected(
          error(StoreErrorKind::Corrupt, "a recipient's record is damaged"));
    }
    ids.push_back((*select)->integer(0));
  }
  (*select)->reset();

  // Where each record goes; most often nowhere else, and then the lists
  // are kept as read.
  std::vector<std::size_t> arranged;
  arranged.reserve(records.size());
  std::vector<char> placed(records.size(), 0);
  if (order) {
    for (const std::int64_t id : *order) {
      const auto found = std::lower_bound(ids.begin(), ids.end(), id);
      if (found == ids.end() || *found != id) continue;
      const auto at = static_cast<std::size_t>(found - ids.begin());
      if (placed[at]) continue;
      placed[at] = 1;
      arranged.push_back(at);
    }
  }
  for (std::size_t at = 0; at < records.size(); ++at) {
    if (!placed[at]) arranged.push_back(at);
  }
  bool in_place = true;
  for (std::size_t i = 0; i < arranged.size() && in_place; ++i) {
    in_place = arranged[i] == i;
  }
  if (in_place) {
    state.recipients = std::move(records);
    state.record_ids = std::move(ids);
    return state;
  }
  state.recipients.reserve(records.size());
  state.record_ids.reserve(records.size());
  for (const std::size_t at : arranged) {
    state.record_ids.push_back(ids[at]);
    state.recipients.push_back(std::move(records[at]));
  }
  return state;
}

std::expected<StoreState, StoreError> StoreConnection::read_state() {
  if (auto begun = run(Sql::Begin); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  auto state = read_state_open();
  // A read transaction has nothing to commit; ending it cannot lose data.
  roll_back();
  return state;
}

StoreError StoreConnection::error(const SqliteFailure& failure,
                                  std::string_view doing) const {
  const StoreErrorKind kind = failure_kind(failure);
  std::string_view what = "cannot use the store";
  switch (kind) {
    case StoreErrorKind::Busy:
      what =
          "the store is being written by another run; try again later or "
          "wait longer";
      break;
    case StoreErrorKind::Full:
      what =
          "the disk is full or a file-size limit was reached; nothing was "
          "applied";
      break;
    case StoreErrorKind::Corrupt:
      what = "the store is damaged";
      break;
    case StoreErrorKind::NotADatabase:
      what = "not an SQLite database";
      break;
    case StoreErrorKind::ReadOnly:
      what = "the store cannot be written";
      break;
    default:
      break;
  }
  std::string message = path + ": " + std::string(what);
  if (!doing.empty()) message += " (" + std::string(doing) + ")";
  // SQLite's "disk I/O error" would only blur what a full disk is.
  if (kind != StoreErrorKind::Full && !failure.message.empty() &&
      failure.message != what) {
    message += ": " + failure.message;
  }
  return StoreError{.kind = kind, .message = std::move(message)};
}

StoreError StoreConnection::error(StoreErrorKind kind,
                                  std::string_view what) const {
  return {.kind = kind, .message = path + ": " + std::string(what)};
}

namespace {

// The application id, schema version and number of tables, read without
// writing anything.
struct Inspection {
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
  std::int64_t tables = 0;
  std::int64_t store_tables = 0;
};

std::expected<Inspection, StoreError> inspect(StoreConnection& c) {
  Inspection seen;
  const std::pair<const char*, std::int64_t*> reads[] = {
      {"PRAGMA application_id", &seen.application_id},
      {"PRAGMA user_version", &seen.user_version},
      {"SELECT count(*) FROM sqlite_schema", &seen.tables},
      {COUNT_STORE_TABLES, &seen.store_tables},
  };
  for (const auto& [sql, into] : reads) {
    auto value = c.db.single_integer(sql);
    if (!value) return std::unexpected(c.error(value.error(), "inspect"));
    *into = *value;
  }
  return seen;
}

// Takes the store to SCHEMA_VERSION in one transaction; a second process
// doing the same at once finds the work done under the lock.
std::expected<void, StoreError> migrate(StoreConnection& c) {
  if (auto begun = c.run(Sql::BeginImmediate); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  const auto fail = [&](StoreError failed) {
    c.roll_back();
    return std::unexpected(std::move(failed));
  };
  auto seen = inspect(c);
  if (!seen) return fail(std::move(seen.error()));
  if (seen->application_id != 0 && seen->application_id != APPLICATION_ID) {
    return fail(c.error(StoreErrorKind::ForeignDatabase,
                        "is a database of another program"));
  }
  if (seen->user_version > SCHEMA_VERSION) {
    return fail(c.error(StoreErrorKind::NewerSchema,
                        "has a newer schema than this build knows"));
  }
  if (seen->user_version == 0 && seen->tables != 0) {
    return fail(c.error(StoreErrorKind::ForeignDatabase,
                        "is a database of another program"));
  }
  for (std::int64_t step = seen->user_version; step < SCHEMA_VERSION; ++step) {
    if (auto done = c.db.execute(MIGRATIONS[static_cast<std::size_t>(step)]);
        !done) {
      return fail(c.error(done.error(), "create the schema"));
    }
  }
  // The pragmas take no parameters; both values are constants of this file.
  const std::string pragmas =
      "PRAGMA application_id = " + std::to_string(APPLICATION_ID) +
      "; PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
  if (auto done = c.db.execute(pragmas.c_str()); !done) {
    return fail(c.error(done.error(), "create the schema"));
  }
  if (auto done = c.run(Sql::Commit); !done) {
    return fail(std::move(done.error()));
  }
  return {};
}

std::string hex_id(std::int64_t id) {
  char text[24];
  std::snprintf(
      text, sizeof text, "0x%08llx",
      static_cast<unsigned long long>(static_cast<std::uint32_t>(id)));
  return text;
}

// Opens the store in `file`, named `shown` in its messages and its path.
std::expected<std::unique_ptr<StoreConnection>, StoreError> open_connection(
    const std::string& file, std::string shown, const OpenOptions& options) {
  auto connection = std::make_unique<StoreConnection>();
  StoreConnection& c = *connection;
  c.path = std::move(shown);
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  auto opened = Connection::open(file, flags);
  if (!opened) return std::unexpected(c.error(opened.error(), "open"));
  c.db = std::move(*opened);
  if (auto added = add_pack_function(c.db); !added) {
    return std::unexpected(c.error(added.error(), "open"));
  }
  c.read_wait = options.wait;
  c.set_wait(options.wait);
  if (!options.read_only && sqlite3_db_readonly(c.db.get(), "main") == 1) {
    return std::unexpected(
        c.error(StoreErrorKind::ReadOnly,
                "the store cannot be written (a read-only file)"));
  }

  auto seen = inspect(c);
  if (!seen) return std::unexpected(std::move(seen.error()));
  const bool empty =
      seen->application_id == 0 && seen->user_version == 0 && seen->tables == 0;
  if (empty && !options.create) {
    return std::unexpected(
        c.error(StoreErrorKind::ForeignDatabase,
                "is an empty database, not a recipients' store; create it "
                "first"));
  }
  if (!empty && seen->application_id != APPLICATION_ID) {
    return std::unexpected(
        c.error(StoreErrorKind::ForeignDatabase,
                "is a database of another program (application id " +
                    hex_id(seen->application_id) + ", " +
                    std::to_string(seen->tables) + " schema entries)"));
  }
  if (!empty && seen->user_version < 0) {
    return std::unexpected(
        c.error(StoreErrorKind::ForeignDatabase,
                "has schema version " + std::to_string(seen->user_version) +
                    ", which no build of this store writes"));
  }
  if (seen->user_version > SCHEMA_VERSION) {
    return std::unexpected(c.error(
        StoreErrorKind::NewerSchema,
        "has schema version " + std::to_string(seen->user_version) +
            ", newer than this build's " + std::to_string(SCHEMA_VERSION)));
  }
  if (!empty && seen->user_version >= 1 &&
      seen->store_tables !=
          STORE_TABLES[static_cast<std::size_t>(seen->user_version)]) {
    return std::unexpected(c.error(StoreErrorKind::ForeignDatabase,
                                   "lacks the tables of a recipients' store"));
  }

  if (options.check_integrity) {
    if (auto whole = integrity_result(c, first_damage(c.db)); !whole) {
      return std::unexpected(std::move(whole.error()));
    }
  }

  if (!options.read_only) {
    // A new store gets 2 KiB pages: a run writes each page it touches twice
    // (the WAL, then the checkpoint), and its changes are scattered over the
    // records and the versions' index, so what it writes grows with the page
    // (the benchmarks' README weighs that against the calls smaller pages
    // take). An existing store keeps the pages it has (only VACUUM changes
    // them).
    if (empty) {
      if (auto done = c.db.execute("PRAGMA page_size = 2048"); !done) {
        return std::unexpected(c.error(done.error(), "set the page size"));
      }
    }
    auto wal = c.db.use_durable_wal();
    if (!wal) return std::unexpected(c.error(wal.error(), "set WAL mode"));
    if (!*wal) {
      return std::unexpected(
          c.error(StoreErrorKind::Io, "cannot use WAL mode here"));
    }
    // Checkpoints at about 4 MiB of WAL, SQLite's default for its default
    // 4 KiB pages, whatever the store's page size.
    auto page_size = c.db.single_integer("PRAGMA page_size");
    if (!page_size) {
      return std::unexpected(c.error(page_size.error(), "read the page size"));
    }
    const std::string checkpoint =
        "PRAGMA wal_autocheckpoint = " +
        std::to_string(std::max<std::int64_t>(1, (4 << 20) / *page_size));
    if (auto done = c.db.execute(checkpoint.c_str()); !done) {
      return std::unexpected(c.error(done.error(), "set the checkpoint"));
    }
  }
  if (seen->user_version < SCHEMA_VERSION) {
    if (options.read_only) {
      return std::unexpected(c.error(
          StoreErrorKind::ReadOnly,
          "has an older schema; open it for writing once to migrate it"));
    }
    if (auto done = migrate(c); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return connection;
}

// Makes a new store at `path` whole, beside it first; done too when another
// process made one there meanwhile. Its messages name `path`: the temporary
// name means nothing to whoever asked for the store.
std::expected<void, StoreError> make_store_beside(
    const std::string& path, std::chrono::milliseconds wait) {
  const auto failed = [&](int error) {
    return StoreError{
        .kind = error == EACCES || error == EROFS || error == EPERM
                    ? StoreErrorKind::ReadOnly
                : error == ENOSPC || error == EDQUOT ? StoreErrorKind::Full
                                                     : StoreErrorKind::Io,
        .message = path + ": cannot make the store: " + std::strerror(error)};
  };
  auto made = make_file_beside(path);
  if (!made) return std::unexpected(failed(made.error()));
  {
    // Opening the empty file makes it a store: schema, pages, WAL mode.
    auto store = open_connection(*made, path, {.create = true, .wait = wait});
    if (!store) {
      remove_made(*made);
      return std::unexpected(std::move(store.error()));
    }
    // Only the file is linked into place, not its WAL: every frame goes into
    // it first. Closing would try too, but a failure there goes unreported.
    StoreConnection& c = **store;
    if (const int code = sqlite3_wal_checkpoint_v2(
            c.db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        code != SQLITE_OK) {
      StoreError error = c.error(c.db.failure(code), "write the new store");
      store->reset();
      remove_made(*made);
      return std::unexpected(std::move(error));
    }
  }
  // Closed, its WAL empty: nothing of the store is left beside the file.
  ::unlink((*made + "-wal").c_str());
  ::unlink((*made + "-shm").c_str());
  if (auto placed = place_file(*made, path);
      !placed && placed.error() != EEXIST) {
    return std::unexpected(failed(placed.error()));
  }
  return {};
}

}  // namespace

}  // namespace detail

Store::Store(std::unique_ptr<detail::StoreConnection> connection)
    : connection_(std::move(connection)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const std::string& Store::path() const { return connection_->path; }

std::expected<Store, StoreError> Store::open(std::string_view path_view,
                                             const OpenOptions& options) {
  const std::string path(path_view);
  if (!detail::file_exists(path)) {
    if (!options.create || options.read_only) {
      return std::unexpected(StoreError{
          .kind = StoreErrorKind::NotFound,
          .message = path +
                     ": no such store; create it first (a new store knows no "
                     "recipients)"});
    }
    // Made whole beside it first, so that no one ever opens a store half
    // made; another process that made it meanwhile wins.
    auto made = detail::make_store_beside(path, options.wait);
    if (!made) return std::unexpected(std::move(made.error()));
  }
  auto connection = detail::open_connection(path, path, options);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return Store(std::move(*connection));
}

std::expected<void, StoreError> Store::check_integrity() {
  detail::StoreConnection& c = *connection_;
  return detail::integrity_result(c, detail::first_damage(c.db));
}

std::expected<StoreState, StoreError> Store::read_state() {
  detail::StoreConnection& c = *connection_;
  if (c.in_transaction()) {
    return std::unexpected(c.error(StoreErrorKind::InvalidArgument,
                                   "read while a write session is open"));
  }
  return c.read_state();
}

namespace {

std::expected<RunRecord, StoreError> read_run(detail::StoreConnection& c,
                                              const detail::Statement& s) {
  auto started = detail::parse_time(s.text(2));
  auto ended = detail::parse_time(s.text(3));
  if (!started || !ended) {
    return std::unexpected(
        c.error(StoreErrorKind::Corrupt, "a run's time is damaged"));
  }
  return RunRecord{
      .id = s.integer(0),
      .base_run = s.integer(1),
      .started_at = *started,
      .ended_at = *ended,
      .source = std::string(s.text(4)),
      .scope = s.text(5) == "partial" ? RunScope::Partial : RunScope::Whole,
      .recipients = s.integer(6),
      .items_read = s.integer(7),
      .warnings = s.integer(8),
      .new_count = s.integer(9),
      .changed_count = s.integer(10),
      .removed_count = s.integer(11),
      .restored_count = s.integer(12),
      .github_requests =
          s.is_null(13) ? std::nullopt : std::optional(s.integer(13)),
      .github_points =
          s.is_null(14) ? std::nullopt : std::optional(s.integer(14)),
  };
}

std::optional<ChangeKind> parse_kind(std::string_view name) {
  for (const ChangeKind kind : {ChangeKind::New, ChangeKind::Changed,
                                ChangeKind::Removed, ChangeKind::Restored}) {
    if (change_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

// Steps `s` to its end, turning each row into a T with `convert`.
template <typename T, typename Convert>
std::expected<std::vector<T>, StoreError> collect(detail::StoreConnection& c,
                                                  detail::Statement& s,
                                                  std::string_view doing,
                                                  Convert convert) {
  std::vector<T> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(c.error(row.error(), doing));
    if (!*row) break;
    auto value = convert(s);
    if (!value) {
      s.reset();
      return std::unexpected(std::move(value.error()));
    }
    out.push_back(std::move(*value));
  }
  s.reset();
  return out;
}

std::expected<std::vector<Change>, StoreError> collect_changes(
    detail::StoreConnection& c, detail::Statement& s) {
  return collect<Change>(
      c, s, "read the changes",
      [&](const detail::Statement& row) -> std::expected<Change, StoreError> {
        auto at = detail::parse_time(row.text(1));
        auto kind = parse_kind(row.text(3));
        if (!at || !kind) {
          return std::unexpected(
              c.error(StoreErrorKind::Corrupt, "a change is damaged"));
        }
        return Change{.run = row.integer(0),
                      .at = *at,
                      .key = std::string(row.text(2)),
                      .kind = *kind,
                      .field = row.optional_text(4),
                      .old_value = row.optional_text(5),
                      .new_value = row.optional_text(6)};
      });
}

}  // namespace

std::expected<std::vector<RunRecord>, StoreError> Store::runs(
    std::int64_t after_run) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectRuns);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, after_run);
  return collect<RunRecord>(
      c, **s, "read the runs",
      [&](const detail::Statement& row) { return read_run(c, row); });
}

std::expected<std::int64_t, StoreError> Store::last_run_id() {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::MaxRun);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto row = (*s)->step(); !row) {
    return std::unexpected(c.error(row.error(), "read the runs"));
  }
  const std::int64_t last = (*s)->integer(0);
  (*s)->reset();
  return last;
}

std::expected<std::optional<std::string>, StoreError> Store::meta(
    std::string_view name) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectMeta);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, name);
  auto row = (*s)->step();
  if (!row)
    return std::unexpected(c.error(row.error(), "read the store's meta"));
  std::optional<std::string> value;
  if (*row) value = std::string((*s)->text(0));
  (*s)->reset();
  return value;
}

std::expected<void, StoreError> Store::set_meta(
    std::string_view name, std::string_view value,
    std::chrono::milliseconds wait) {
  detail::StoreConnection& c = *connection_;
  if (c.in_transaction()) {
    return std::unexpected(c.error(StoreErrorKind::InvalidArgument,
                                   "write while a write session is open"));
  }
  c.set_wait(wait);
  auto s = c.statement(detail::Sql::UpsertMeta);
  if (!s) {
    c.set_wait(c.read_wait);
    return std::unexpected(std::move(s.error()));
  }
  (*s)->bind(1, name);
  (*s)->bind(2, value);
  auto done = (*s)->run();
  c.set_wait(c.read_wait);
  if (!done)
    return std::unexpected(c.error(done.error(), "write the store's meta"));
  return {};
}

std::expected<std::vector<std::optional<std::string>>, StoreError>
Store::item_times(std::span<const std::string> item_ids) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectItemTime);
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

std::expected<std::optional<RunRecord>, StoreError> Store::last_whole_run() {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectLastWholeRun);
  if (!s) return std::unexpected(std::move(s.error()));
  auto found = collect<RunRecord>(
      c, **s, "read the runs",
      [&](const detail::Statement& row) { return read_run(c, row); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

std::expected<std::vector<Change>, StoreError> Store::changes_since(
    std::int64_t after_run) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectChangesAfterRun);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, after_run);
  return collect_changes(c, **s);
}

std::expected<std::vector<Change>, StoreError> Store::changes_since(
    Time since) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectChangesSince);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, std::string_view(detail::format_time(since)));
  return collect_changes(c, **s);
}

std::expected<std::vector<Version>, StoreError> Store::versions(
    std::string_view key) {
  detail::StoreConnection& c = *connection_;
  auto s = c.statement(detail::Sql::SelectVersions);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, key);
  return collect<Version>(
      c, **s, "read the versions",
      [&](const detail::Statement& row) -> std::expected<Version, StoreError> {
        Version version{
            .began_run = row.integer(0),
            .ended_run =
                row.is_null(1) ? std::nullopt : std::optional(row.integer(1)),
            .state = row.text(2) == "removed" ? VersionState::Removed
                                              : VersionState::Present,
            .record = std::nullopt};
        if (version.state == VersionState::Present) {
          version.record = detail::read_record(row, 3);
          if (!version.record) {
            return std::unexpected(
                c.error(StoreErrorKind::Corrupt, "a version is damaged"));
          }
        }
        return version;
      });
}

std::string_view kind_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::NotFound:
      return "NotFound";
    case StoreErrorKind::NotADatabase:
      return "NotADatabase";
    case StoreErrorKind::ForeignDatabase:
      return "ForeignDatabase";
    case StoreErrorKind::NewerSchema:
      return "NewerSchema";
    case StoreErrorKind::ReadOnly:
      return "ReadOnly";
    case StoreErrorKind::Busy:
      return "Busy";
    case StoreErrorKind::Full:
      return "Full";
    case StoreErrorKind::Corrupt:
      return "Corrupt";
    case StoreErrorKind::Stale:
      return "Stale";
    case StoreErrorKind::InvalidArgument:
      return "InvalidArgument";
    case StoreErrorKind::Io:
      return "Io";
  }
  return "Io";
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
  return out << kind_name(error.kind) << ": " << error.message;
}

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::New:
      return "new";
    case ChangeKind::Changed:
      return "changed";
    case ChangeKind::Removed:
      return "removed";
    case ChangeKind::Restored:
      return "restored";
  }
  return "new";
}

}  // namespace service::sync::recipient_store
