/*
 * Builds the notices that tell a person about accepted but doubtful input, without changing any
 * record. Three independent checks feed them: a pass over a table's colour and URL cells, a count
 * of recipients whose only change is their row id, and a match of removed keys to new keys through
 * a shared discord_user_id. The table pass judges the raw cells first and derives a row's key only
 * once something is odd, so ordinary rows stay cheap. No state is kept between calls, and each
 * function returns its notices by value.
 */
#include "sync/github_ingest/notices.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "sync/github_ingest/mapping.hpp"
#include "sync/github_ingest/palette.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::sync::github_ingest {
namespace {

// The match is byte for byte, so "Blue" or "BLUE " counts as outside the palette, in line with how
// purpose_color_hex is specified.
bool in_palette(std::string_view name) {
  return std::ranges::any_of(
      PURPOSE_COLOR_PALETTE,
      [&](const PurposeColorEntry& entry) { return entry.name == name; });
}

std::string palette_names() {
  std::string names;
  for (const PurposeColorEntry& entry : PURPOSE_COLOR_PALETTE) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

}  // namespace

std::string_view notice_kind_name(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::PurposeColor:
      return "purpose_color";
    case NoticeKind::ProfileUrl:
      return "profile_url";
    case NoticeKind::UnreadableField:
      return "unreadable_field";
    case NoticeKind::RenamedLogin:
      return "renamed_login";
    // Leaves the switch so that the return below serves this kind and also ends the function for a
    // value that is no enumerator. Without a default label, compilers can warn when a new kind is
    // not handled here.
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
    if (!user.empty() && std::ranges::all_of(user, plain)) return std::nullopt;
  }
  std::string_view rest = trim(url);
  for (const std::string_view scheme : {"https://", "http://"}) {
    // substr clamps to the text's length, so a URL shorter than the scheme is no error. At most
    // one scheme is removed, and a URL without one is judged from its host on.
    if (ascii_lowercase_equals(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  // find_first_of gives npos when there is no delimiter; min turns that into the end of the text,
  // so the whole rest is the host.
  const std::size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view host = rest.substr(0, host_end);
  if (!ascii_lowercase_equals(host, "github.com")) {
    return "is not on github.com (its host is " +
           quote_debug(ascii_lowercase(host)) + ")";
  }
  rest.remove_prefix(host_end);
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  std::string_view path = rest.substr(0, path_end);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return "has no user name after github.com/";
  // Path problems are reported before a query or fragment, and only the first problem found is
  // returned: "github.com/a/b?x" is told about its path, not its query.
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

// Row `row` of `table` as the mapping sees it, to derive its key again.
IngestRow row_of(const RowTable& table, std::size_t row) {
  IngestRow whole{.row_id = std::string(table.row_id(row))};
  for (const TableCell& present : table.cells(row)) {
    whole.fields.emplace(table.column_names()[present.column],
                         table.text_of(present));
  }
  return whole;
}

// The notices on row `row`'s colour and URL cells (null when absent),
// appended to `notices`.
void add_row_notices(const RowTable& table, std::size_t row,
                     const std::string_view* color, const std::string_view* url,
                     std::vector<Notice>& notices) {
  // A blank colour cell is treated like a missing one and gets no notice.
  const bool odd_color =
      color != nullptr && !in_palette(*color) && !is_blank(*color);
  std::optional<std::string> url_problem;
  if (url != nullptr) url_problem = profile_url_problem(*url);
  // A blank cell is no URL at all; the title gives the key.
  if (url_problem && is_blank(*url)) url_problem.reset();
  if (!odd_color && !url_problem) return;
  // Only the few rows with a notice pay for deriving their key again.
  std::vector<IngestWarning> ignored;
  std::string key = derive_recipient_key(row_of(table, row), ignored);
  // An empty key means that the row gives no recipient. Its warning went to the discarded list
  // here, since mapping reports it.
  if (key.empty()) return;
  const std::string_view row_id = table.row_id(row);
  // A row with both problems gives two notices, colour first. The key is copied into this one
  // because the URL notice may still need it.
  if (odd_color) {
    notices.push_back({.kind = NoticeKind::PurposeColor,
                       .row_id = std::string(row_id),
                       .key = key,
                       .value = std::string(*color),
                       .message = "Purpose_color " + quote_debug(*color) +
                                  " is not a palette colour (" +
                                  palette_names() +
                                  "), so the recipient gets " +
                                  std::string(DEFAULT_PURPOSE_COLOR)});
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

std::vector<Notice> table_notices(const RowTable& table) {
  std::vector<Notice> notices;
  const auto color_column = table.find_column(column::PURPOSE_COLOR);
  const auto url_column = table.find_column(column::GITHUB_PROFILE_URL);
  if (!color_column && !url_column) return notices;
  for (std::size_t row = 0; row < table.row_count(); ++row) {
    std::string_view color;
    std::string_view url;
    bool has_color = false;
    bool has_url = false;
    for (const TableCell& present : table.cells(row)) {
      // The column looked up is an optional: when the table lacks it, the comparison is false for
      // every cell and the flag stays false.
      if (present.column == color_column) {
        color = table.text_of(present);
        has_color = true;
      } else if (present.column == url_column) {
        url = table.text_of(present);
        has_url = true;
      }
    }
    add_row_notices(table, row, has_color ? &color : nullptr,
                    has_url ? &url : nullptr, notices);
  }
  return notices;
}

// Row id and key stay absent because the notice concerns a whole field; the value carries the
// field's name instead of a cell.
Notice unreadable_field_notice(std::string_view field) {
  return {.kind = NoticeKind::UnreadableField,
          .row_id = std::nullopt,
          .key = std::nullopt,
          .value = std::string(field),
          .message = "the project's field " + quote_for_message(field) +
                     " is of a kind this tool cannot read (such as sub-issue "
                     "progress or a parent issue); it gives no cell"};
}

std::optional<Notice> row_number_hint(
    std::span<const FieldChange> field_changes) {
  // Field changes come grouped by key.
  std::size_t only_row_id = 0;
  // Each round takes one run of equal keys, from `at` up to `end`. Changes a: source_row_id; b:
  // source_row_id, purpose; c: source_row_id form runs of 1, 2 and 1, so a and c count and b does
  // not. Ungrouped input would split a key into several runs and count it wrongly.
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

std::vector<Notice> renamed_login_notices(std::span<const Recipient> previous,
                                          std::span<const Recipient> current,
                                          const RecipientChanges& changes) {
  std::vector<Notice> notices;
  if (changes.removed_recipients.empty() || changes.new_recipients.empty()) {
    return notices;
  }
  // The last record of a key counts, as in change detection.
  const auto last_ids = [](std::span<const Recipient> records,
                           const std::vector<std::string>& keys) {
    // The views point into the records and key lists passed by the caller, which outlive these
    // local maps.
    std::unordered_map<std::string_view, std::string_view> wanted;
    // Every key is entered before the records are read, so the at() calls below find it even if no
    // record carries it; its id is then empty.
    for (const std::string& key : keys) wanted.emplace(key, "");
    for (const auto& record : records) {
      const auto found = wanted.find(record.recipient_key);
      if (found != wanted.end()) {
        // Later records overwrite earlier ones, so a last record without an id clears an id seen
        // before.
        found->second = record.discord_user_id
                            ? std::string_view(*record.discord_user_id)
                            : std::string_view();
      }
    }
    return wanted;
  };
  const auto removed = last_ids(previous, changes.removed_recipients);
  const auto added = last_ids(current, changes.new_recipients);
  std::unordered_map<std::string_view, std::string_view> new_key_of_id;
  for (const std::string& key : changes.new_recipients) {
    const std::string_view id = added.at(key);
    // Empty ids are left out, or recipients without an id would be paired with one another. When
    // two new keys share an id, emplace keeps the first in the order of new_recipients.
    if (!id.empty()) new_key_of_id.emplace(id, key);
  }
  // Walks the list rather than the unordered map, which keeps the notices in a fixed order. If
  // "old" was removed with id "42" and "new" arrived with "42", the notice has key "new" and value
  // "old". Several removed keys with one id each get a notice naming the same new key.
  for (const std::string& old_key : changes.removed_recipients) {
    const std::string_view id = removed.at(old_key);
    const auto found =
        id.empty() ? new_key_of_id.end() : new_key_of_id.find(id);
    if (found == new_key_of_id.end()) continue;
    notices.push_back({.kind = NoticeKind::RenamedLogin,
                       .key = std::string(found->second),
                       .value = old_key,
                       .message = "recipient " + quote_for_message(old_key) +
                                  " was removed and " +
                                  quote_for_message(found->second) +
                                  " is new with the same discord_user_id " +
                                  quote_for_message(id) +
                                  ": most likely a renamed GitHub login"});
  }
  return notices;
}

}  // namespace service::sync::github_ingest
