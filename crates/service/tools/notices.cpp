/*
 * Finds cells that the ingest accepts but that look mistaken, and words a notice for each. Rows
 * arrive either as separate records or as a table; both paths reduce a row to its colour and URL
 * cells and meet in add_row_notices, which derives the recipient key only once something is odd.
 * The hint about row numbers works instead on the field changes between two snapshots.
 * NoticingRowSource sits between a source and the ingest and looks at the rows as they pass, so
 * its notices must be taken after the ingest has fetched.
 */
#include "notices.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "report.hpp"
#include "sync/github_ingest/mapping.hpp"
#include "sync/github_ingest/palette.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;
using ingest::IngestRow;
using ingest::quote_debug;

// Null means the row lacks the column, which differs from an empty cell. The pointer leads into
// `row`, so it holds only while the row lives unchanged.
const std::string* cell(const IngestRow& row, std::string_view column) {
  const auto found = row.fields.find(column);
  return found == row.fields.end() ? nullptr : &found->second;
}

// The match is exact, so a name that differs from a palette entry only in letter case is outside
// the palette.
bool in_palette(std::string_view name) {
  return std::ranges::any_of(ingest::PURPOSE_COLOR_PALETTE,
                             [&](const ingest::PurposeColorEntry& entry) {
                               return entry.name == name;
                             });
}

// Whether `text` equals the lower-case `lower` but for ASCII letter case.
bool same_ascii_letters(std::string_view text, std::string_view lower) {
  // The sizes are compared first because std::equal is given no end for `lower` and would read
  // past a shorter one. Only `text` is folded ('G' is 71, and 71 + 32 is 'g'), so a capital in
  // `lower` would never match.
  return text.size() == lower.size() &&
         std::equal(
             text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) ==
                      b;
             });
}

std::string palette_names() {
  std::string names;
  for (const ingest::PurposeColorEntry& entry : ingest::PURPOSE_COLOR_PALETTE) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new kind is not handled.
// RowNumberIds leaves the switch for the final return, so every path gives a name.
std::string_view notice_kind_name(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::PurposeColor:
      return "purpose_color";
    case NoticeKind::ProfileUrl:
      return "profile_url";
    case NoticeKind::UnreadableField:
      return "unreadable_field";
    case NoticeKind::RowNumberIds:
      break;
  }
  return "row_number_ids";
}

std::optional<std::string> profile_url_problem(std::string_view url) {
  // Every URL of an export passes here: the usual form is recognised without
  // the Unicode trim, and nothing is allocated for any URL without a problem.
  constexpr std::string_view USUAL = "https://github.com/";
  if (url.starts_with(USUAL)) {
    std::string_view user = url.substr(USUAL.size());
    while (user.ends_with('/')) user.remove_suffix(1);
    const auto plain = [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte > ' ' && byte < 0x7f && c != '/' && c != '?' && c != '#';
    };
    // Failing this test is not yet a problem: a user part with a space, a slash or a non-ASCII
    // byte merely goes on to the full check below.
    if (!user.empty() && std::ranges::all_of(user, plain)) return std::nullopt;
  }
  std::string_view rest = ingest::trim(url);
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (same_ascii_letters(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  // Without a delimiter find_first_of gives npos, which min turns into the full length, so a bare
  // "github.com" is all host and then fails for its empty path.
  const std::size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view host = rest.substr(0, host_end);
  if (!same_ascii_letters(host, "github.com")) {
    return "is not on github.com (its host is " +
           quote_debug(ingest::ascii_lowercase(host)) + ")";
  }
  rest.remove_prefix(host_end);
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  std::string_view path = rest.substr(0, path_end);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return "has no user name after github.com/";
  // Outer slashes are gone by now, so a slash found here separates two parts, as in "ann/repo".
  if (path.find('/') != std::string_view::npos) {
    return "has more than the user name in its path";
  }
  if (path_end < rest.size()) {
    return rest[path_end] == '?' ? "has a query after the user name"
                                 : "has a fragment after the user name";
  }
  return std::nullopt;
}

namespace {

// The notices on one row's colour and URL cells (null when absent), appended
// to `notices`. `row` gives the row itself, built only when a notice needs
// its key.
template <class RowOf>
void add_row_notices(std::string_view row_id, const std::string_view* color,
                     const std::string_view* url, RowOf&& row,
                     std::vector<Notice>& notices) {
  // The null test must come first, since the later ones read the cell. A blank colour is not odd,
  // as it names no colour that could be wrong.
  const bool odd_color =
      color != nullptr && !in_palette(*color) && !ingest::is_blank(*color);
  std::optional<std::string> url_problem;
  if (url != nullptr) url_problem = profile_url_problem(*url);
  // A blank cell is no URL at all; the title gives the key.
  if (url_problem && ingest::is_blank(*url)) url_problem.reset();
  if (!odd_color && !url_problem) return;
  // Only the few rows with a notice pay for deriving their key again.
  std::vector<ingest::IngestWarning> ignored;
  // The warnings go to a throwaway list because only the key is wanted here. An empty key means
  // that the row gives no recipient, so its oddities are dropped.
  std::string key = ingest::derive_recipient_key(row(), ignored);
  if (key.empty()) return;
  if (odd_color) {
    notices.push_back({.kind = NoticeKind::PurposeColor,
                       .row_id = std::string(row_id),
                       .key = key,
                       .value = std::string(*color),
                       .message = "Purpose_color " + quote_debug(*color) +
                                  " is not a palette colour (" +
                                  palette_names() +
                                  "), so the recipient gets " +
                                  std::string(ingest::DEFAULT_PURPOSE_COLOR)});
  }
  if (url_problem) {
    notices.push_back({.kind = NoticeKind::ProfileUrl,
                       .row_id = std::string(row_id),
                       .key = key,
                       .value = std::string(*url),
                       .message = "profile URL " + quote_debug(*url) + " " +
                                  *url_problem + "; the key is " +
                                  quote_debug(key)});
  }
}

}  // namespace

std::vector<Notice> row_notices(std::span<const IngestRow> rows) {
  std::vector<Notice> notices;
  for (const IngestRow& row : rows) {
    const std::string* color = cell(row, ingest::column::PURPOSE_COLOR);
    const std::string* url = cell(row, ingest::column::GITHUB_PROFILE_URL);
    // The empty view only stands in for an absent cell; the null pointer passed below is what
    // marks the absence. Both views outlive the call that borrows them.
    const std::string_view color_text =
        color ? std::string_view(*color) : std::string_view();
    const std::string_view url_text =
        url ? std::string_view(*url) : std::string_view();
    add_row_notices(
        row.row_id, color ? &color_text : nullptr, url ? &url_text : nullptr,
        [&]() -> const IngestRow& { return row; }, notices);
  }
  return notices;
}

std::vector<Notice> table_notices(const ingest::RowTable& table) {
  std::vector<Notice> notices;
  const auto color_column = table.find_column(ingest::column::PURPOSE_COLOR);
  const auto url_column = table.find_column(ingest::column::GITHUB_PROFILE_URL);
  // With neither column in the table no row can earn a notice, so the scan is skipped.
  if (!color_column && !url_column) return notices;
  for (std::size_t row = 0; row < table.row_count(); ++row) {
    std::string_view color;
    std::string_view url;
    bool has_color = false;
    bool has_url = false;
    for (const ingest::TableCell& present : table.cells(row)) {
      // When a column was not found its optional is empty and equals no cell's column, so its flag
      // stays false for every row.
      if (present.column == color_column) {
        color = table.text_of(present);
        has_color = true;
      } else if (present.column == url_column) {
        url = table.text_of(present);
        has_url = true;
      }
    }
    add_row_notices(
        table.row_id(row), has_color ? &color : nullptr,
        has_url ? &url : nullptr,
        [&] {
          // Copies every cell of the row, since the key may come from columns other than the two
          // looked at here. The lambda runs only for a row with a notice, so most of a clean table
          // is never copied.
          IngestRow whole{.row_id = std::string(table.row_id(row))};
          for (const ingest::TableCell& present : table.cells(row)) {
            whole.fields.emplace(table.column_names()[present.column],
                                 table.text_of(present));
          }
          return whole;
        },
        notices);
  }
  return notices;
}

std::optional<Notice> row_number_hint(
    std::span<const FieldChange> field_changes) {
  // Field changes come grouped by key.
  std::size_t only_row_id = 0;
  // Each pass takes one run of equal keys, from `at` up to `end`. With source_row_id changed for
  // A, and source_row_id and a second field changed for B, the runs have lengths 1 and 2 and only
  // A counts. Changes not grouped by key would split a run and count too many.
  for (std::size_t at = 0; at < field_changes.size();) {
    std::size_t end = at + 1;
    while (end < field_changes.size() &&
           field_changes[end].key == field_changes[at].key) {
      ++end;
    }
    if (end - at == 1 && field_changes[at].field == "source_row_id") {
      ++only_row_id;
    }
    at = end;
  }
  if (only_row_id == 0) return std::nullopt;
  return Notice{
      .kind = NoticeKind::RowNumberIds,
      .message =
          std::to_string(only_row_id) +
          (only_row_id == 1 ? " recipient changed" : " recipients changed") +
          " only in source_row_id: the row ids are row numbers, so "
          "re-ordering the rows changes them; --id-column or --github give "
          "stable ids"};
}

NoticingRowSource::NoticingRowSource(ingest::RowSource& inner,
                                     std::string source_name)
    : FetchOnlyRowSource(std::move(source_name)), inner_(&inner) {}

std::expected<std::vector<IngestRow>, ingest::SourceError>
NoticingRowSource::fetch_rows(std::string_view first, std::string_view second) {
  auto rows = inner_->fetch_rows(first, second);
  // Each fetch replaces the earlier notices, and a failed one leaves none, so stale notices cannot
  // be taken for those of the last fetch. The rows are only read and go on unchanged.
  notices_ = rows ? row_notices(*rows) : std::vector<Notice>{};
  return rows;
}

std::vector<Notice> NoticingRowSource::take_notices() {
  // Leaves an empty list behind, so a second call without a new fetch returns nothing.
  return std::exchange(notices_, {});
}

std::expected<NoticedOutcome, ingest::SourceError> ingest_noticing(
    ingest::RowSource& source, const ingest::SourceKeyPair& key_pair,
    std::span<const ingest::Recipient> previous) {
  // The wrapper borrows `source` and lives only for this call. Its notices are taken after the
  // ingest, which does the fetching; if the ingest fails, they are dropped with the wrapper.
  NoticingRowSource noticing(source, "the tool's row source");
  auto outcome = ingest::ingest_recipients(noticing, key_pair, previous);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return NoticedOutcome{.outcome = std::move(*outcome),
                        .notices = noticing.take_notices()};
}

}  // namespace service::tools
