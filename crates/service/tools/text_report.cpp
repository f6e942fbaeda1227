#include "text_report.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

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

// --- text ------------------------------------------------------------------

// A text as it stands when it is plain; quoted and escaped when it is empty,
// has spaces at either end, or holds anything quote_debug escapes (controls,
// format characters such as bidirectional overrides, quotes, backslashes).
std::string shown(std::string_view text) {
  std::string quoted = ingest::quote_debug(text);
  const bool plain = !text.empty() &&
                     ingest::trim(text).size() == text.size() &&
                     quoted.size() == text.size() + 2 && !text.starts_with('(');
  return plain ? std::string(text) : quoted;
}

std::string shown_value(const std::optional<std::string>& text) {
  return text ? shown(*text) : std::string("(absent)");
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

// Backslash escapes for the punctuation that could end a cell or open inline
// markup, <br> for line breaks, and other control characters written out.
std::string cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
        out += c;
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "<br>";
        break;
      case '\n':
        out += "<br>";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          constexpr std::string_view HEX = "0123456789abcdef";
          out += "\\\\u{";
          out += HEX[static_cast<unsigned char>(c) >> 4];
          out += HEX[static_cast<unsigned char>(c) & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out;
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
    for (const Notice& notice : report.notices) {
      out.text("  ");
      if (notice.row_id) {
        out.paint(CYAN, "row " + shown(*notice.row_id) + " (" +
                            shown_value(notice.key) + ")");
        out.text(": ");
      }
      out.text(notice.message + "\n");
    }
  }
  if (report.source) {
    out.text("\n");
    out.text(source_line(*report.source));
    out.text("\n");
  }
  return out.take();
}

std::string render_markdown_report(const IngestReport& report) {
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
    table(out, "Notices", report.notices.size(), {"row", "key", "notice"});
    for (const Notice& notice : report.notices) {
      row(out, {notice.row_id ? cell(*notice.row_id) : "",
                notice.key ? cell(*notice.key) : "", cell(notice.message)});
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
