#include "sync/github_ingest/mapping.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "sync/github_ingest/palette.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::sync::github_ingest {
namespace {

// The marker search looks for each '/' and checks the bytes before it.
static_assert(!PROFILE_HOST_MARKER.empty() &&
              PROFILE_HOST_MARKER.back() == '/');

// A borrowed row gives copies of its texts; a row that mapping owns gives
// them up, which saves a copy per cell. `Row` is IngestRow or its const.
template <typename Row>
using CellText =
    std::conditional_t<std::is_const_v<Row>, const std::string, std::string>;

std::string take(const std::string& text) { return text; }
std::string take(std::string& text) { return std::move(text); }
// A table's cell is a view into the table's text, which stays the table's.
std::string take(std::string_view text) { return std::string(text); }

// `part`, a view into `whole`, as an owned text; the whole text is moved when
// the part is all of it.
template <typename Text>
std::string take_part(Text& whole, std::string_view part) {
  if (part.size() == whole.size()) return take(whole);
  return std::string(part);
}

// A byte from '!' to DEL is a whole character and never White_Space, so a
// text that begins (or ends) with one has nothing to trim on that side. Most
// cells are such, and this spares them the UTF-8 decoding of `trim`.
bool plain_ascii(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return value > 0x20 && value < 0x80;
}

std::string_view trim_cell(std::string_view text) {
  if (!text.empty() && plain_ascii(text.front()) && plain_ascii(text.back())) {
    return text;
  }
  return trim(text);
}

bool blank_cell(std::string_view text) {
  if (!text.empty() && plain_ascii(text.front())) return false;
  return is_blank(text);
}

char ascii_lower(char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A'))
                                    : byte;
}

// Whether the ASCII-lower-cased `url` contains the marker, without building
// the lower-cased copy.
bool contains_profile_host(std::string_view url) {
  const std::size_t marker_size = PROFILE_HOST_MARKER.size();
  for (std::size_t slash = url.find('/', marker_size - 1);
       slash != std::string_view::npos; slash = url.find('/', slash + 1)) {
    const std::string_view candidate =
        url.substr(slash + 1 - marker_size, marker_size);
    if (std::equal(candidate.begin(), candidate.end(),
                   PROFILE_HOST_MARKER.begin(),
                   [](char a, char b) { return ascii_lower(a) == b; })) {
      return true;
    }
  }
  return false;
}

// The last path segment of a profile URL, lower-cased; empty when the cell is
// not a profile URL. Lower-casing keeps every byte's position, so the
// segment is found in the original text and only it is lower-cased.
std::string key_from_url(std::string_view cell) {
  std::string_view url = trim_cell(cell);
  if (url.empty() || !contains_profile_host(url)) return {};
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::size_t slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  return ascii_lowercase(url);
}

// The cells that mapping reads, in the order of `COLUMNS`; null where the row
// lacks the column.
enum ColumnIndex : std::size_t {
  URL,
  TITLE,
  DISCORD_USERNAME,
  DISCORD_USER_ID,
  AVATAR_HASH,
  AVATAR_GH_SHA,
  SHOPIFY_PROFILE_URL,
  PURPOSE,
  PURPOSE_COLOR,
  VISION_RX_OD,
  VISION_RX_OS,
  PRODUCT_NAMES,
  PRODUCT_SHOPIFY_URLS,
  COLUMN_COUNT,
};

// The slots above follow the module's list.
constexpr const std::array<std::string_view, COLUMN_COUNT>& COLUMNS =
    MAPPED_COLUMNS;
static_assert(COLUMNS[URL] == column::GITHUB_PROFILE_URL &&
              COLUMNS[TITLE] == column::TITLE &&
              COLUMNS[PURPOSE_COLOR] == column::PURPOSE_COLOR &&
              COLUMNS[PRODUCT_SHOPIFY_URLS] == column::PRODUCT_SHOPIFY_URLS);

template <typename Row>
using Cells = std::array<CellText<Row>*, COLUMN_COUNT>;

// A row's cells are a chain of nodes spread over the heap. Asking for the
// next node, and for each cell's text, before they are needed lets those
// loads overlap instead of waiting one after another.
void prefetch(const void* address) noexcept { __builtin_prefetch(address); }

// One walk over the row's cells, each sorted into its slot by exact name.
// Cheaper than thirteen hash lookups, which each hash the name and chase a
// bucket chain; the map's order cannot matter, since names are unique.
template <typename Row>
Cells<Row> read_cells(Row& row) {
  Cells<Row> cells{};
  const auto end = row.fields.end();
  for (auto cell = row.fields.begin(); cell != end;) {
    const auto next = std::next(cell);
    if (next != end) prefetch(&*next);
    auto& [name, text] = *cell;
    for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
      if (name == COLUMNS[i]) {
        cells[i] = &text;
        prefetch(text.data());
        break;
      }
    }
    cell = next;
  }
  return cells;
}

// Starts loading the first cell of the row after this one.
template <typename Row>
void prefetch_next(std::span<Row> rows, std::size_t index) noexcept {
  if (index + 1 < rows.size() && !rows[index + 1].fields.empty()) {
    prefetch(&*rows[index + 1].fields.begin());
  }
}

template <typename Text>
std::string title_key(Text* title) {
  if (title != nullptr) {
    const std::string_view trimmed = trim_cell(*title);
    if (!trimmed.empty()) return take_part(*title, trimmed);
  }
  return {};
}

// The key from the URL cell, else from the title cell; empty when neither
// gives one.
template <typename UrlText, typename Text>
std::string key_of(UrlText* url, Text* title) {
  if (url != nullptr) {
    std::string key = key_from_url(*url);
    if (!key.empty()) return key;
  }
  return title_key(title);
}

template <typename Id>
void warn_missing_key(Id& row_id, std::vector<IngestWarning>& warnings) {
  warnings.push_back({take(row_id), std::string(MISSING_KEY_MESSAGE)});
}

template <typename Text>
std::optional<std::string> verbatim(Text* cell) {
  if (cell != nullptr) return take(*cell);
  return std::nullopt;
}

template <typename Text>
std::optional<std::string> nonblank(Text* cell) {
  if (cell == nullptr || blank_cell(*cell)) return std::nullopt;
  return take(*cell);
}

template <typename Text>
std::vector<std::string> split_list(Text* cell) {
  if (cell == nullptr) return {};
  const std::string_view text = *cell;
  const auto commas =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
  if (commas == 0) {
    // The common single-part cell; an owned one may give up its text whole.
    const std::string_view part = trim_cell(text);
    if (part.empty()) return {};
    std::vector<std::string> parts;
    parts.push_back(take_part(*cell, part));
    return parts;
  }
  // Sized for the parts there are, but not trusting a cell of a million
  // commas to need a million slots.
  constexpr std::size_t MAX_RESERVED_PARTS = 64;
  std::vector<std::string> parts;
  parts.reserve(std::min(commas + 1, MAX_RESERVED_PARTS));
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part = trim_cell(text.substr(start, comma - start));
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

template <typename Text>
std::string color_of(Text* cell) {
  if (cell != nullptr) return std::string(purpose_color_hex(*cell));
  return std::string(DEFAULT_PURPOSE_COLOR);
}

// `cells` holds the row's cells in the order of `COLUMNS`, null where the
// row lacks the column.
template <typename Id, typename Text>
void map_cells(Id& row_id, const std::array<Text*, COLUMN_COUNT>& cells,
               MappedRows& out) {
  std::string key = key_of(cells[URL], cells[TITLE]);
  if (key.empty()) {
    warn_missing_key(row_id, out.warnings);
    return;
  }
  // Filled where it stays, in declaration order: building the record aside
  // and moving it in would move each of its thirteen fields once more.
  Recipient& recipient = out.recipients.emplace_back();
  recipient.source_row_id = take(row_id);
  recipient.discord_username = verbatim(cells[DISCORD_USERNAME]);
  recipient.discord_user_id = verbatim(cells[DISCORD_USER_ID]);
  recipient.avatar_hash = verbatim(cells[AVATAR_HASH]);
  recipient.avatar_gh_sha = verbatim(cells[AVATAR_GH_SHA]);
  recipient.recipient_key = std::move(key);
  recipient.shopify_profile_url = nonblank(cells[SHOPIFY_PROFILE_URL]);
  recipient.purpose = nonblank(cells[PURPOSE]);
  recipient.purpose_color = color_of(cells[PURPOSE_COLOR]);
  recipient.vision_rx_od = nonblank(cells[VISION_RX_OD]);
  recipient.vision_rx_os = nonblank(cells[VISION_RX_OS]);
  recipient.product_names = split_list(cells[PRODUCT_NAMES]);
  recipient.product_shopify_urls = split_list(cells[PRODUCT_SHOPIFY_URLS]);
}

template <typename Row>
void map_row(Row& row, MappedRows& out) {
  map_cells(row.row_id, read_cells(row), out);
}

template <typename Row>
MappedRows map_all(std::span<Row> rows) {
  MappedRows out;
  out.recipients.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    prefetch_next(rows, i);
    map_row(rows[i], out);
    // An owned row is freed while its nodes are still in cache, rather than
    // in a walk over all of them afterwards; what it held then serves the
    // recipients still to be built.
    if constexpr (!std::is_const_v<Row>) rows[i].fields = CellMap();
  }
  return out;
}

// Each of the table's columns to its slot in `COLUMNS`, or `COLUMN_COUNT`
// when mapping ignores it: found once for the table, so that a row's cells
// are sorted into their slots by index alone.
std::vector<std::uint8_t> resolve_columns(const RowTable& table) {
  static_assert(COLUMN_COUNT < 256);
  std::vector<std::uint8_t> slots(table.column_count(), COLUMN_COUNT);
  for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
    if (const auto column = table.find_column(COLUMNS[i])) {
      slots[*column] = static_cast<std::uint8_t>(i);
    }
  }
  return slots;
}

// Rows ahead of the one being mapped whose texts are asked for: by the time
// mapping reaches them their bytes are in cache rather than missed one line
// at a time.
constexpr std::size_t PREFETCH_ROWS = 2;

void prefetch_row(const RowTable& table, std::size_t row) noexcept {
  constexpr std::size_t LINE = 64;
  const std::string_view text = table.text();
  for (const TableCell& cell : table.cells(row)) {
    const char* begin = text.data() + cell.offset;
    for (std::size_t at = 0; at < cell.size; at += LINE) prefetch(begin + at);
  }
}

MappedRows map_table(const RowTable& table, std::size_t first,
                     std::size_t end) {
  const std::vector<std::uint8_t> slots = resolve_columns(table);
  MappedRows out;
  out.recipients.reserve(end - first);
  for (std::size_t row = first; row < end; ++row) {
    if (row + PREFETCH_ROWS < end) prefetch_row(table, row + PREFETCH_ROWS);
    // Views live here, and the slots point at them, so that the row goes
    // through the same code as an `IngestRow`.
    std::array<std::string_view, COLUMN_COUNT> texts;
    std::array<const std::string_view*, COLUMN_COUNT> cells{};
    for (const TableCell& cell : table.cells(row)) {
      const std::uint8_t slot = slots[cell.column];
      if (slot == COLUMN_COUNT) continue;
      texts[slot] = table.text_of(cell);
      cells[slot] = &texts[slot];
    }
    const std::string_view id = table.row_id(row);
    map_cells(id, cells, out);
  }
  return out;
}

const std::string* find_cell(const IngestRow& row, std::string_view column) {
  const auto found = row.fields.find(column);
  return found == row.fields.end() ? nullptr : &found->second;
}

}  // namespace

MappedRows map_rows(std::span<const IngestRow> rows) { return map_all(rows); }

MappedRows map_rows(std::vector<IngestRow>&& rows) {
  return map_all(std::span<IngestRow>(rows));
}

MappedRows map_rows(const RowTable& table) {
  return map_table(table, 0, table.row_count());
}

MappedRows map_rows(const RowTable& table, std::size_t first_row,
                    std::size_t row_count) {
  const std::size_t first = std::min(first_row, table.row_count());
  const std::size_t end =
      first + std::min(row_count, table.row_count() - first);
  return map_table(table, first, end);
}

std::string derive_recipient_key(const IngestRow& row,
                                 std::vector<IngestWarning>& warnings) {
  if (const std::string* url = find_cell(row, column::GITHUB_PROFILE_URL)) {
    std::string key = key_from_url(*url);
    if (!key.empty()) return key;
  }
  return key_from_title(row, warnings);
}

std::string key_from_title(const IngestRow& row,
                           std::vector<IngestWarning>& warnings) {
  std::string key = title_key(find_cell(row, column::TITLE));
  if (key.empty()) warn_missing_key(row.row_id, warnings);
  return key;
}

std::optional<std::string> nonblank_cell(const IngestRow& row,
                                         std::string_view column) {
  return nonblank(find_cell(row, column));
}

std::vector<std::string> split_list_cell(const IngestRow& row,
                                         std::string_view column) {
  return split_list(find_cell(row, column));
}

}  // namespace service::sync::github_ingest
