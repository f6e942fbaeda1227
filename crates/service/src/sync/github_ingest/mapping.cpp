#include "sync/github_ingest/mapping.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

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

template <typename Row>
CellText<Row>* find_cell(Row& row, std::string_view column) {
  const auto found = row.fields.find(column);
  return found == row.fields.end() ? nullptr : &found->second;
}

std::string take(const std::string& text) { return text; }
std::string take(std::string& text) { return std::move(text); }

// `part`, a view into `whole`, as an owned text; the whole text is moved when
// the part is all of it.
template <typename Text>
std::string take_part(Text& whole, std::string_view part) {
  if (part.size() == whole.size()) return take(whole);
  return std::string(part);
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
  std::string_view url = trim(cell);
  if (url.empty() || !contains_profile_host(url)) return {};
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::size_t slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  return ascii_lowercase(url);
}

template <typename Row>
std::string title_key(Row& row, std::vector<IngestWarning>& warnings) {
  if (auto* title = find_cell(row, column::TITLE)) {
    const std::string_view trimmed = trim(*title);
    if (!trimmed.empty()) return take_part(*title, trimmed);
  }
  warnings.push_back({take(row.row_id), std::string(MISSING_KEY_MESSAGE)});
  return {};
}

template <typename Row>
std::string recipient_key(Row& row, std::vector<IngestWarning>& warnings) {
  if (const auto* url = find_cell(row, column::GITHUB_PROFILE_URL)) {
    std::string key = key_from_url(*url);
    if (!key.empty()) return key;
  }
  return title_key(row, warnings);
}

template <typename Row>
std::optional<std::string> verbatim_cell(Row& row, std::string_view column) {
  if (auto* cell = find_cell(row, column)) return take(*cell);
  return std::nullopt;
}

template <typename Row>
std::optional<std::string> nonblank(Row& row, std::string_view column) {
  auto* cell = find_cell(row, column);
  if (cell == nullptr || is_blank(*cell)) return std::nullopt;
  return take(*cell);
}

std::vector<std::string> split_list(std::string_view text) {
  // Sized for the parts there are, but not trusting a cell of a million
  // commas to need a million slots.
  constexpr std::size_t MAX_RESERVED_PARTS = 64;
  std::vector<std::string> parts;
  parts.reserve(std::min(
      static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1,
      MAX_RESERVED_PARTS));
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part = trim(text.substr(start, comma - start));
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

template <typename Row>
std::vector<std::string> list_cell(Row& row, std::string_view column) {
  if (const auto* cell = find_cell(row, column)) return split_list(*cell);
  return {};
}

template <typename Row>
std::string color_cell(Row& row) {
  if (const auto* cell = find_cell(row, column::PURPOSE_COLOR)) {
    return std::string(purpose_color_hex(*cell));
  }
  return std::string(DEFAULT_PURPOSE_COLOR);
}

template <typename Row>
void map_row(Row& row, MappedRows& out) {
  std::string key = recipient_key(row, out.warnings);
  if (key.empty()) return;
  out.recipients.push_back({
      .source_row_id = take(row.row_id),
      .discord_username = verbatim_cell(row, column::DISCORD_USERNAME),
      .discord_user_id = verbatim_cell(row, column::DISCORD_USER_ID),
      .avatar_hash = verbatim_cell(row, column::AVATAR_HASH),
      .avatar_gh_sha = verbatim_cell(row, column::AVATAR_GH_SHA),
      .recipient_key = std::move(key),
      .shopify_profile_url = nonblank(row, column::SHOPIFY_PROFILE_URL),
      .purpose = nonblank(row, column::PURPOSE),
      .purpose_color = color_cell(row),
      .vision_rx_od = nonblank(row, column::VISION_RX_OD),
      .vision_rx_os = nonblank(row, column::VISION_RX_OS),
      .product_names = list_cell(row, column::PRODUCT_NAMES),
      .product_shopify_urls = list_cell(row, column::PRODUCT_SHOPIFY_URLS),
  });
}

}  // namespace

MappedRows map_rows(std::span<const IngestRow> rows) {
  MappedRows out;
  out.recipients.reserve(rows.size());
  for (const IngestRow& row : rows) map_row(row, out);
  return out;
}

MappedRows map_rows(std::vector<IngestRow>&& rows) {
  MappedRows out;
  out.recipients.reserve(rows.size());
  for (IngestRow& row : rows) map_row(row, out);
  return out;
}

std::string derive_recipient_key(const IngestRow& row,
                                 std::vector<IngestWarning>& warnings) {
  return recipient_key(row, warnings);
}

std::string key_from_title(const IngestRow& row,
                           std::vector<IngestWarning>& warnings) {
  return title_key(row, warnings);
}

std::optional<std::string> nonblank_cell(const IngestRow& row,
                                         std::string_view column) {
  return nonblank(row, column);
}

std::vector<std::string> split_list_cell(const IngestRow& row,
                                         std::string_view column) {
  return list_cell(row, column);
}

}  // namespace service::sync::github_ingest
