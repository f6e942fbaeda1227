#include "text_report.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;
using ingest::Recipient;

// The row of the last record of each key, as change detection counts it.
std::unordered_map<std::string_view, std::string_view> last_rows(
    std::span<const Recipient> recipients, std::span<const std::string> keys) {
  std::unordered_map<std::string_view, std::string_view> rows;
  if (keys.empty()) return rows;
  rows.reserve(keys.size());
  for (const std::string& key : keys) rows.emplace(key, std::string_view());
  for (const Recipient& recipient : recipients) {
    const auto found = rows.find(recipient.recipient_key);
    if (found != rows.end()) found->second = recipient.source_row_id;
  }
  return rows;
}

// A value shown in a report stops after this many characters, so that one
// huge cell cannot make a line of hundreds of thousands; the document keeps
// every value whole.
constexpr std::size_t SHOWN_CHARACTERS = 200;

// The first SHOWN_CHARACTERS characters of `text`, and what to say after
// them when that is not all of it: "… (N more characters)".
std::pair<std::string_view, std::string> cut_long(std::string_view text) {
  std::size_t characters = 0;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters == SHOWN_CHARACTERS) break;
    ++characters;
  }
  if (at == text.size()) return {text, ""};
  std::size_t rest = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    rest += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  }
  return {text.substr(0, at),
          "… (" + std::to_string(rest) + " more characters)"};
}

// --- text ------------------------------------------------------------------

// A text as it stands when it is plain; quoted and escaped when it is empty,
// has spaces at either end, or holds anything quote_debug escapes (controls,
// format characters such as bidirectional overrides, quotes, backslashes).
std::string shown(std::string_view whole) {
  const auto [text, cut] = cut_long(whole);
  std::string quoted = ingest::quote_debug(text);
  const bool plain = !text.empty() &&
                     ingest::trim(text).size() == text.size() &&
                     quoted.size() == text.size() + 2 && !text.starts_with('(');
  return (plain ? std::string(text) : quoted) + cut;
}

std::string shown_value(const std::optional<std::string>& text) {
  return text ? shown(*text) : std::string("(absent)");
}

std::string shown_items(std::span<const std::string> items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ", ";
    out += shown(item);
  }
  return out + "]";
}

// The keys of `edits` (sorted by key) with the range of each one's edits.
template <typename Visit>
void for_each_edited_key(std::span<const EditedField> edits, Visit visit) {
  for (std::size_t at = 0; at < edits.size();) {
    std::size_t end = at + 1;
    while (end < edits.size() && edits[end].key == edits[at].key) ++end;
    visit(edits[at].key, edits.subspan(at, end - at));
    at = end;
  }
}

std::size_t edited_key_count(std::span<const EditedField> edits) {
  std::size_t count = 0;
  for_each_edited_key(edits, [&](std::string_view, auto) { ++count; });
  return count;
}

class TextWriter {
 public:
  explicit TextWriter(bool color) : color_(color) {}

  void heading(std::string_view title, std::size_t count) {
    out_ += '\n';
    paint("1", std::string(title) + " (" + std::to_string(count) + ")");
    out_ += '\n';
  }
  // `code` is an SGR parameter: "1" bold, "31" red, "32" green, ...
  void paint(std::string_view code, std::string_view text) {
    if (color_) {
      out_ += "\x1b[";
      out_ += code;
      out_ += 'm';
    }
    out_ += text;
    if (color_) out_ += "\x1b[0m";
  }
  void text(std::string_view text) { out_ += text; }
  std::string take() { return std::move(out_); }

 private:
  bool color_;
  std::string out_;
};

constexpr std::string_view GREEN = "32";
constexpr std::string_view YELLOW = "33";
constexpr std::string_view RED = "31";
constexpr std::string_view CYAN = "36";

// --- markdown --------------------------------------------------------------

// Whether the character `c` is one that shows nothing or could reorder or
// break what a reader sees: controls (C0 and C1), format characters (bidi
// controls and isolates, zero-width ones, the byte-order mark) and line and
// paragraph separators.
bool invisible(UChar32 c) {
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR ||
         type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

bool digit_at(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// Whether the "#" at `at` ends an "OWNER/REPO" that GitHub links as another
// repository's issue ("octo/app#12"), unlike "ada#0001".
bool ends_repository(std::string_view text, std::size_t at) {
  const auto name_byte = [](char c) {
    return word_byte(c) || c == '-' || c == '.';
  };
  std::size_t begin = at;
  while (begin > 0 && name_byte(text[begin - 1])) --begin;
  if (begin == at || begin == 0 || text[begin - 1] != '/') return false;
  std::size_t owner = begin - 1;
  while (owner > 0 && (word_byte(text[owner - 1]) || text[owner - 1] == '-')) {
    --owner;
  }
  return owner < begin - 1 && (owner == 0 || !name_byte(text[owner - 1]));
}

// Whether the "@" or "#" at `at` starts what GitHub turns into a mention or
// an issue link: not after a word character (an e-mail address, "ada#0001")
// unless it ends "OWNER/REPO", and followed by a login's first character or
// by a digit.
bool starts_reference(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return false;
  const char next = text[at + 1];
  if (text[at] == '@') {
    return (at == 0 || !word_byte(text[at - 1])) && word_byte(next) &&
           next != '_';
  }
  return digit_at(text, at + 1) &&
         (at == 0 || !word_byte(text[at - 1]) || ends_repository(text, at));
}

// Whether "GH-" and a digit start at `at`, GitHub's other issue link.
bool starts_gh_reference(std::string_view text, std::size_t at) {
  return text.substr(at).starts_with("GH-") && digit_at(text, at + 3) &&
         (at == 0 || !word_byte(text[at - 1]));
}

// Backslash escapes for the punctuation that could end a cell or open inline
// markup, <br> for line breaks, invisible characters written out as
// \u{hex}, and a zero-width space (as an entity) after an "@" or "#" that
// starts a reference, so that a name or a number notifies no one and links
// no issue where GitHub shows the report. A long text is cut (see cut_long).
std::string cell(std::string_view whole) {
  const auto [text, cut] = cut_long(whole);
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < size;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    switch (c) {
      case '\\':
      case '|':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '<':
      case '>':
      case '&':
      case '~':
        out += '\\';
        out += static_cast<char>(c);
        break;
      case '@':
      case '#':
        out += static_cast<char>(c);
        if (starts_reference(text, static_cast<std::size_t>(start))) {
          out += "&#8203;";
        }
        break;
      case 'G':
        if (starts_gh_reference(text, static_cast<std::size_t>(start))) {
          out += "GH-&#8203;";
          i = start + 3;
        } else {
          out += 'G';
        }
        break;
      case '\r':
        if (i < size && bytes[i] == '\n') ++i;
        out += "<br>";
        break;
      case '\n':
        out += "<br>";
        break;
      default:
        if (c >= 0 && invisible(c)) {
          constexpr std::string_view HEX = "0123456789abcdef";
          std::string hex;
          for (UChar32 rest = c; rest > 0 || hex.empty(); rest >>= 4) {
            hex.insert(hex.begin(), HEX[static_cast<std::size_t>(rest & 0xf)]);
          }
          if (hex.size() < 2) hex.insert(hex.begin(), '0');
          out += "\\\\u{" + hex + "}";
        } else {
          // Every input is checked to be UTF-8; bytes pass as they are.
          out.append(text.substr(static_cast<std::size_t>(start),
                                 static_cast<std::size_t>(i - start)));
        }
    }
  }
  return out + cut;
}

std::string cell_value(const std::optional<std::string>& text) {
  return text ? cell(*text) : std::string("*absent*");
}

void table(std::string& out, std::string_view title, std::size_t count,
           std::initializer_list<std::string_view> columns) {
  out +=
      "\n### " + std::string(title) + " (" + std::to_string(count) + ")\n\n|";
  for (const std::string_view column : columns) {
    out += ' ';
    out += column;
    out += " |";
  }
  out += "\n|";
  for (std::size_t i = 0; i < columns.size(); ++i) out += " --- |";
  out += '\n';
}

void row(std::string& out, std::initializer_list<std::string> cells) {
  out += '|';
  for (const std::string& text : cells) {
    out += ' ';
    out += text;
    out += " |";
  }
  out += '\n';
}

std::string joined(std::span<const std::string> texts,
                   std::string (*form)(std::string_view)) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += form(text);
  }
  return out;
}

// The notices a reader needs in full: those about recipients this run
// reports as new, changed or also edited (an edit may be what the notice is
// about), and those about no row. The rest repeat on every run, so the
// reports count them by kind (text) or fold them (Markdown).
struct NoticeSplit {
  std::vector<const Notice*> shown;
  std::vector<const Notice*> folded;
};

NoticeSplit split_notices(const IngestReport& report) {
  const auto& changes = report.outcome.changes;
  std::unordered_set<std::string_view> keys(changes.new_recipients.begin(),
                                            changes.new_recipients.end());
  keys.insert(changes.changed_recipients.begin(),
              changes.changed_recipients.end());
  for (const EditedField& edit : report.edited_fields) keys.insert(edit.key);
  NoticeSplit split;
  for (const Notice& notice : report.notices) {
    const bool full =
        !notice.row_id || !notice.key || keys.contains(*notice.key);
    (full ? split.shown : split.folded).push_back(&notice);
  }
  return split;
}

// "and 97 more, about recipients that did not change: 60 purpose_color, 37
// profile_url", the kinds in the order they first occur.
std::string folded_summary(const NoticeSplit& split) {
  std::vector<std::pair<NoticeKind, std::size_t>> counts;
  for (const Notice* notice : split.folded) {
    const auto found = std::ranges::find(
        counts, notice->kind, &std::pair<NoticeKind, std::size_t>::first);
    if (found == counts.end()) {
      counts.emplace_back(notice->kind, 1);
    } else {
      ++found->second;
    }
  }
  std::string out = std::string(split.shown.empty() ? "" : "and ") +
                    std::to_string(split.folded.size()) +
                    (split.shown.empty() ? "" : " more") +
                    ", about recipients that did not change:";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out += (i == 0 ? " " : ", ") + std::to_string(counts[i].second) + " " +
           std::string(notice_kind_name(counts[i].first));
  }
  return out;
}

}  // namespace

std::string render_text_report(const IngestReport& report, bool color) {
  const auto& outcome = report.outcome;
  const auto& changes = outcome.changes;
  TextWriter out(color);
  out.paint("1", summary_line(report));
  out.text("\n");

  if (!changes.new_recipients.empty()) {
    const auto rows = last_rows(outcome.recipients, changes.new_recipients);
    out.heading("New", changes.new_recipients.size());
    for (const std::string& key : changes.new_recipients) {
      out.text("  ");
      out.paint(GREEN, "+ " + shown(key));
      out.text("  row " + shown(rows.at(key)) + "\n");
    }
  }
  if (!changes.changed_recipients.empty()) {
    out.heading("Changed", changes.changed_recipients.size());
    std::size_t at = 0;
    for (const std::string& key : changes.changed_recipients) {
      out.text("  ");
      out.paint(YELLOW, "~ " + shown(key));
      out.text("\n");
      for (; at < report.field_changes.size() &&
             report.field_changes[at].key == key;
           ++at) {
        const FieldChange& change = report.field_changes[at];
        out.text("      " + std::string(change.field) + ": " +
                 shown_value(change.old_value) + " → " +
                 shown_value(change.new_value) + "\n");
      }
    }
  }
  if (!report.edited_fields.empty()) {
    out.heading("Also edited", edited_key_count(report.edited_fields));
    for_each_edited_key(
        report.edited_fields,
        [&](std::string_view key, std::span<const EditedField> edits) {
          out.text("  ");
          out.paint(CYAN, "~ " + shown(key));
          out.text("\n");
          for (const EditedField& edit : edits) {
            out.text("      " + std::string(edit.field) + ": " +
                     (edit.list ? shown_items(edit.old_items)
                                : shown_value(edit.old_value)) +
                     " → " +
                     (edit.list ? shown_items(edit.new_items)
                                : shown_value(edit.new_value)) +
                     "\n");
          }
        });
  }
  if (!changes.removed_recipients.empty()) {
    out.heading("Removed", changes.removed_recipients.size());
    for (const std::string& key : changes.removed_recipients) {
      out.text("  ");
      out.paint(RED, "- " + shown(key));
      out.text("\n");
    }
  }
  if (!outcome.warnings.empty()) {
    out.heading("Warnings", outcome.warnings.size());
    for (const auto& warning : outcome.warnings) {
      out.text("  ");
      out.paint(YELLOW, "row " + shown(warning.row_id));
      out.text(": " + warning.message + "\n");
    }
  }
  if (!report.duplicate_keys.empty()) {
    out.heading("Duplicate keys", report.duplicate_keys.size());
    for (const DuplicateKey& duplicate : report.duplicate_keys) {
      std::string rows;
      for (const std::string& id : duplicate.row_ids) {
        rows += rows.empty() ? "" : ", ";
        rows += shown(id);
      }
      out.text("  " + shown(duplicate.key) + ": rows " + rows + "\n");
    }
  }
  if (!report.notices.empty()) {
    out.heading("Notices", report.notices.size());
    const NoticeSplit split = split_notices(report);
    for (const Notice* notice : split.shown) {
      out.text("  ");
      if (notice->row_id) {
        out.paint(CYAN, "row " + shown(*notice->row_id) + " (" +
                            shown_value(notice->key) + ")");
        out.text(": ");
      }
      // The message quotes the cell it is about, which may be huge.
      const auto [message, cut] = cut_long(notice->message);
      out.text(std::string(message) + cut + "\n");
    }
    if (!split.folded.empty()) {
      out.text("  " + folded_summary(split) + " (all in the JSON document)\n");
    }
  }
  if (report.source) {
    out.text("\n");
    out.text(source_line(*report.source));
    out.text("\n");
  }
  return out.take();
}

std::string render_markdown_report(const IngestReport& report,
                                   bool edited_values) {
  const auto& outcome = report.outcome;
  const auto& changes = outcome.changes;
  std::string out = "**" + cell(summary_line(report)) + "**\n";

  if (!changes.new_recipients.empty()) {
    const auto rows = last_rows(outcome.recipients, changes.new_recipients);
    table(out, "New", changes.new_recipients.size(), {"key", "row"});
    for (const std::string& key : changes.new_recipients) {
      row(out, {cell(key), cell(rows.at(key))});
    }
  }
  if (!changes.changed_recipients.empty()) {
    table(out, "Changed", changes.changed_recipients.size(),
          {"key", "field", "old", "new"});
    std::size_t at = 0;
    for (const std::string& key : changes.changed_recipients) {
      const std::size_t first = at;
      for (; at < report.field_changes.size() &&
             report.field_changes[at].key == key;
           ++at) {
        const FieldChange& change = report.field_changes[at];
        row(out, {cell(key), cell(change.field), cell_value(change.old_value),
                  cell_value(change.new_value)});
      }
      if (at == first) row(out, {cell(key), "", "", ""});
    }
  }
  if (!report.edited_fields.empty()) {
    const std::size_t keys = edited_key_count(report.edited_fields);
    if (edited_values) {
      table(out, "Also edited", keys, {"key", "field", "old", "new"});
    } else {
      table(out, "Also edited", keys, {"key", "fields not watched"});
    }
    for_each_edited_key(
        report.edited_fields,
        [&](std::string_view key, std::span<const EditedField> edits) {
          std::string fields;
          for (const EditedField& edit : edits) {
            if (edited_values) {
              row(out, {cell(key), cell(edit.field),
                        edit.list ? joined(edit.old_items, cell)
                                  : cell_value(edit.old_value),
                        edit.list ? joined(edit.new_items, cell)
                                  : cell_value(edit.new_value)});
            } else {
              fields += fields.empty() ? "" : ", ";
              fields += cell(edit.field);
            }
          }
          if (!edited_values) row(out, {cell(key), fields});
        });
  }
  if (!changes.removed_recipients.empty()) {
    table(out, "Removed", changes.removed_recipients.size(), {"key"});
    for (const std::string& key : changes.removed_recipients) {
      row(out, {cell(key)});
    }
  }
  if (!outcome.warnings.empty()) {
    table(out, "Warnings", outcome.warnings.size(), {"row", "message"});
    for (const auto& warning : outcome.warnings) {
      row(out, {cell(warning.row_id), cell(warning.message)});
    }
  }
  if (!report.duplicate_keys.empty()) {
    table(out, "Duplicate keys", report.duplicate_keys.size(), {"key", "rows"});
    for (const DuplicateKey& duplicate : report.duplicate_keys) {
      row(out, {cell(duplicate.key), joined(duplicate.row_ids, cell)});
    }
  }
  if (!report.notices.empty()) {
    const NoticeSplit split = split_notices(report);
    const auto notice_rows = [&](std::span<const Notice* const> notices) {
      for (const Notice* notice : notices) {
        row(out,
            {notice->row_id ? cell(*notice->row_id) : "",
             notice->key ? cell(*notice->key) : "", cell(notice->message)});
      }
    };
    if (!split.shown.empty()) {
      table(out, "Notices", report.notices.size(), {"row", "key", "notice"});
      notice_rows(split.shown);
    } else {
      out += "\n### Notices (" + std::to_string(report.notices.size()) + ")\n";
    }
    if (!split.folded.empty()) {
      // Folded, so that notices repeated on every run do not bury the
      // changes; GitHub needs the blank line after the summary.
      out += "\n<details><summary>" + cell(folded_summary(split)) +
             "</summary>\n\n| row | key | notice |\n| --- | --- | --- |\n";
      notice_rows(split.folded);
      out += "\n</details>\n";
    }
  }
  if (report.source) {
    out += '\n';
    out += cell(source_line(*report.source));
    out += '\n';
  }
  return out;
}

}  // namespace service::tools
