#include "sync/github_ingest/report.hpp"

#include <algorithm>
#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ranges>
#include <string>
#include <utility>

#include "sync/github_ingest/changes.hpp"
#include "sync/github_ingest/recipient_members.hpp"
#include "sync/time_form.hpp"

namespace service::sync::github_ingest {
namespace {

// Whether JSON needs `text` escaped. Valid UTF-8 passes as it is, so only
// control characters, quotes and backslashes do. Longer texts are tested
// eight bytes at a time: a borrow only starts at a byte that matches, so a
// word is flagged exactly when one of its bytes needs escaping.
bool needs_escape(std::string_view text) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGH = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t word) {
    return (word - ONES) & ~word & HIGH;
  };
  const auto word_needs_escape = [&](std::uint64_t word) {
    return ((word - ONES * 0x20) & ~word & HIGH) |
           has_zero_byte(word ^ (ONES * '"')) |
           has_zero_byte(word ^ (ONES * '\\'));
  };
  const std::size_t size = text.size();
  if (size < 8) {
    bool found = false;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      found |= byte < 0x20 || byte == '"' || byte == '\\';
    }
    return found;
  }
  std::uint64_t flagged = 0;
  std::uint64_t word = 0;
  for (std::size_t at = 0; at + 8 < size; at += 8) {
    std::memcpy(&word, text.data() + at, 8);
    flagged |= word_needs_escape(word);
  }
  // The last eight bytes, overlapping the words before when size is not a
  // multiple of eight.
  std::memcpy(&word, text.data() + size - 8, 8);
  return (flagged | word_needs_escape(word)) != 0;
}

// The escape of each byte below 0x20 as nlohmann::json writes it: the short
// forms where JSON has them, else \u00xx in lower-case hex.
constexpr std::array<std::string_view, 0x20> CONTROL_ESCAPES{
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
    "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",
    "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014",
    "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a", "\\u001b",
    "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

// The longest escape of one byte, "\u001f".
constexpr std::size_t MAX_ESCAPE = 6;

// Writes JSON into one buffer that is handed on once it holds a chunk, at the
// end of an array element or list item. Strings that need escaping are
// escaped straight into the buffer, so nothing is allocated per string.
class JsonWriter {
 public:
  static constexpr std::size_t CHUNK = std::size_t{1} << 20;

  explicit JsonWriter(const std::function<void(std::string_view)>& sink)
      : sink_(sink) {
    buffer_.resize(CHUNK + CHUNK / 4);
  }

  void raw(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }

  void string(std::string_view text) {
    if (needs_escape(text)) {
      escaped(text);
      return;
    }
    char* at = room(text.size() + 2);
    at[0] = '"';
    std::memcpy(at + 1, text.data(), text.size());
    at[text.size() + 1] = '"';
    used_ += text.size() + 2;
  }

  void optional(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      raw("null");
    }
  }

  void list(std::span<const std::string> texts) {
    raw("[");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) raw(LIST_SEPARATOR);
      string(texts[i]);
      // The change lists hold a key per recipient; hand them on in chunks too.
      if (used_ >= CHUNK) flush();
    }
    raw("]");
  }

  // One array member: `name`, then each element a line through `element`.
  template <typename Items, typename Element>
  void array_member(std::string_view name, const Items& items, bool last,
                    Element element) {
    raw("  \"");
    raw(name);
    raw("\": [");
    bool first = true;
    for (const auto& item : items) {
      raw(first ? "\n    " : ",\n    ");
      first = false;
      element(item);
      if (used_ >= CHUNK) flush();
    }
    raw(first ? "]" : "\n  ]");
    raw(last ? "\n" : ",\n");
  }

  void flush() {
    if (used_ > 0) sink_(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  // Where the next `size` bytes go; the buffer grows only for a single text
  // larger than its spare room.
  char* room(std::size_t size) {
    if (buffer_.size() - used_ < size) grow(size);
    return buffer_.data() + used_;
  }

  // Rare, so kept out of line: room for the worst case, then byte by byte.
  // Bytes from 0x80 on are copied as they are, as nlohmann writes UTF-8.
  [[gnu::noinline]] void escaped(std::string_view text) {
    char* const start = room(text.size() * MAX_ESCAPE + 2);
    char* at = start;
    *at++ = '"';
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      std::string_view escape;
      if (byte < 0x20) {
        escape = CONTROL_ESCAPES[byte];
      } else if (c == '"') {
        escape = "\\\"";
      } else if (c == '\\') {
        escape = "\\\\";
      } else {
        *at++ = c;
        continue;
      }
      std::memcpy(at, escape.data(), escape.size());
      at += escape.size();
    }
    *at++ = '"';
    used_ += static_cast<std::size_t>(at - start);
  }

  // Kept out of line so that the writes above stay small enough to inline.
  [[gnu::noinline]] void grow(std::size_t size) {
    buffer_.resize(std::max(buffer_.size() * 2, used_ + size));
  }

  const std::function<void(std::string_view)>& sink_;
  std::string buffer_;
  std::size_t used_ = 0;
};

// One member of a recipient object; a template per member, so that names
// and field kinds are constants and the writes unroll.
template <std::size_t I>
void write_member(JsonWriter& out, const Recipient& recipient) {
  constexpr RecipientMember member = RECIPIENT_MEMBERS[I];
  out.raw(I == 0 ? FIRST_MEMBER_OPEN : NEXT_MEMBER_OPEN);
  out.raw(member.name);
  out.raw(MEMBER_NAME_CLOSE);
  if constexpr (member.text != nullptr) {
    out.string(recipient.*member.text);
  } else if constexpr (member.optional != nullptr) {
    out.optional(recipient.*member.optional);
  } else {
    out.list(recipient.*member.list);
  }
}

void write_recipient(JsonWriter& out, const Recipient& recipient) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (write_member<I>(out, recipient), ...);
  }
  (std::make_index_sequence<RECIPIENT_MEMBERS.size()>());
  out.raw("}");
}

// The members outside WATCHED_FIELDS, recipient_key (the match itself)
// left out: the optional texts and the lists.
constexpr auto UNWATCHED_MEMBERS = [] {
  std::array<RecipientMember, 9> members{};
  std::size_t at = 0;
  for (const RecipientMember& member : RECIPIENT_MEMBERS) {
    const bool watched = std::ranges::any_of(
        WATCHED_FIELDS,
        [&](const auto& field) { return field.name == member.name; });
    if (!watched && member.text == nullptr) members[at++] = member;
  }
  return members;
}();
static_assert(UNWATCHED_MEMBERS.back().list != nullptr,
              "every member outside the watched ones and the key is listed");

struct KeyHash {
  // libstdc++'s string hash mixes every bit already; no second mixing pass.
  using is_avalanching = void;
  [[nodiscard]] std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// The watched field changes, then the edited fields, in one array.
void write_field_changes(JsonWriter& out, const IngestReport& report) {
  struct Entry {
    const FieldChange* watched;
    const EditedField* edited;
  };
  std::vector<Entry> entries;
  entries.reserve(report.field_changes.size() + report.edited_fields.size());
  for (const FieldChange& change : report.field_changes) {
    entries.push_back({&change, nullptr});
  }
  for (const EditedField& edit : report.edited_fields) {
    entries.push_back({nullptr, &edit});
  }
  out.array_member("field_changes", entries, false, [&](const Entry& entry) {
    out.raw("{\"key\": ");
    if (entry.watched != nullptr) {
      const FieldChange& change = *entry.watched;
      out.string(change.key);
      out.raw(", \"field\": ");
      out.string(change.field);
      out.raw(", \"watched\": true, \"old\": ");
      out.optional(change.old_value);
      out.raw(", \"new\": ");
      out.optional(change.new_value);
    } else {
      const EditedField& edit = *entry.edited;
      out.string(edit.key);
      out.raw(", \"field\": ");
      out.string(edit.field);
      out.raw(", \"watched\": false, \"old\": ");
      if (edit.list) {
        out.list(edit.old_items);
      } else {
        out.optional(edit.old_value);
      }
      out.raw(", \"new\": ");
      if (edit.list) {
        out.list(edit.new_items);
      } else {
        out.optional(edit.new_value);
      }
    }
    out.raw("}");
  });
}

std::string plural(std::size_t count, std::string_view one,
                   std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// "10:00 UTC": the clock of the UTC time form, to the minute.
std::string utc_clock_text(std::chrono::system_clock::time_point when) {
  const std::string text = sync::format_utc_seconds(when);
  return text.substr(text.find('T') + 1, 5) + " UTC";
}

void write_source(JsonWriter& out, const SourceFigures& figures) {
  out.raw("  \"source\": {\"requests\": ");
  out.raw(std::to_string(figures.requests));
  out.raw(", \"points\": ");
  out.raw(std::to_string(figures.points));
  out.raw(", \"left\": ");
  out.raw(figures.left ? std::to_string(*figures.left) : "null");
  out.raw(", \"reset\": ");
  if (figures.reset) {
    out.string(sync::format_utc_seconds(*figures.reset));
  } else {
    out.raw("null");
  }
  out.raw(", \"hidden_items\": ");
  out.raw(std::to_string(figures.hidden_items));
  out.raw("}\n");
}

// "4,212".
std::string grouped(long long value) {
  const std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out = value < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

// Runs over every key of both runs, so it is kept cheap: one flat index,
// the records visited in their own order (an index's order made every visit
// a cache miss), and a sort of the few edits rather than of every key.
std::vector<EditedField> edited_fields(std::span<const Recipient> previous,
                                       std::span<const Recipient> current) {
  std::vector<EditedField> result;
  if (previous.empty() || current.empty()) return result;
  using Index =
      boost::unordered_flat_map<std::string_view, const Recipient*, KeyHash>;
  Index before;
  before.reserve(previous.size());
  for (const Recipient& record : previous) {
    before.insert_or_assign(std::string_view(record.recipient_key), &record);
  }
  // From the last record back, so that each key's last record is the one
  // that meets its previous record, which is then struck from the index;
  // both runs are usually in one order, so the records are read in turn.
  for (const Recipient& record : std::views::reverse(current)) {
    const std::string_view key = record.recipient_key;
    const Recipient* const now = &record;
    const auto found = before.find(key);
    if (found == before.end() || found->second == nullptr) continue;
    const Recipient& was = *found->second;
    found->second = nullptr;
    for (const RecipientMember& member : UNWATCHED_MEMBERS) {
      if (member.list != nullptr) {
        if (was.*member.list != now->*member.list) {
          result.push_back({.key = std::string(key),
                            .field = member.name,
                            .list = true,
                            .old_items = was.*member.list,
                            .new_items = now->*member.list});
        }
      } else if (was.*member.optional != now->*member.optional) {
        result.push_back({.key = std::string(key),
                          .field = member.name,
                          .old_value = was.*member.optional,
                          .new_value = now->*member.optional});
      }
    }
  }
  // By key, and within a key in the order of the members. (Not a stable
  // sort: clang with libstdc++ 12 refuses its deprecated temporary buffer.)
  const auto rank = [](std::string_view field) {
    return std::ranges::find(UNWATCHED_MEMBERS, field, &RecipientMember::name) -
           UNWATCHED_MEMBERS.begin();
  };
  std::ranges::sort(result, [&](const EditedField& a, const EditedField& b) {
    return a.key != b.key ? a.key < b.key : rank(a.field) < rank(b.field);
  });
  return result;
}

IngestReport make_report(IngestOutcome outcome,
                         std::span<const Recipient> previous) {
  IngestReport report{.outcome = std::move(outcome)};
  const std::span<const Recipient> current = report.outcome.recipients;
  report.field_changes = field_changes(
      previous, current, report.outcome.changes.changed_recipients);
  report.edited_fields = edited_fields(previous, current);
  report.duplicate_keys = duplicate_keys(current);
  return report;
}

void render_report(const IngestReport& report,
                   const std::function<void(std::string_view)>& sink,
                   bool with_source) {
  const bool source =
      with_source && report.source.has_value() && !report.catch_up;
  const IngestOutcome& outcome = report.outcome;
  JsonWriter out(sink);
  out.raw("{\n");
  out.array_member(
      "recipients", outcome.recipients, false,
      [&](const Recipient& recipient) { write_recipient(out, recipient); });
  out.array_member("warnings", outcome.warnings, false, [&](const auto& w) {
    out.raw("{\"row_id\": ");
    out.string(w.row_id);
    out.raw(", \"message\": ");
    out.string(w.message);
    out.raw("}");
  });
  out.raw("  \"changes\": {\n    \"new_recipients\": ");
  out.list(outcome.changes.new_recipients);
  out.raw(",\n    \"changed_recipients\": ");
  out.list(outcome.changes.changed_recipients);
  out.raw(",\n    \"removed_recipients\": ");
  out.list(outcome.changes.removed_recipients);
  out.raw("\n  },\n");
  write_field_changes(out, report);
  out.array_member("duplicate_keys", report.duplicate_keys, false,
                   [&](const DuplicateKey& duplicate) {
                     out.raw("{\"key\": ");
                     out.string(duplicate.key);
                     out.raw(", \"row_ids\": ");
                     out.list(duplicate.row_ids);
                     out.raw("}");
                   });
  out.array_member("notices", report.notices, !source && !report.catch_up,
                   [&](const Notice& notice) {
                     out.raw("{\"kind\": ");
                     out.string(notice_kind_name(notice.kind));
                     out.raw(", \"row_id\": ");
                     out.optional(notice.row_id);
                     out.raw(", \"key\": ");
                     out.optional(notice.key);
                     out.raw(", \"value\": ");
                     out.optional(notice.value);
                     out.raw(", \"message\": ");
                     out.string(notice.message);
                     out.raw("}");
                   });
  if (source) write_source(out, *report.source);
  if (report.catch_up) out.raw("  \"catch_up\": true\n");
  out.raw("}\n");
  out.flush();
}

std::string source_line(const SourceFigures& figures) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on chains.
  std::string line = "GitHub: ";
  line += plural(figures.requests, "request", "requests");
  line += ", ";
  line += grouped(figures.points);
  line += figures.points == 1 ? " point" : " points";
  if (figures.left) {
    line += ", ";
    line += grouped(*figures.left);
    line += " left";
    if (figures.reset) {
      line += " until ";
      line += utc_clock_text(*figures.reset);
    }
  }
  if (figures.hidden_items > 0) {
    line += ", ";
    line += plural(figures.hidden_items, "item", "items");
    line += " hidden from this token";
  }
  return line;
}

std::string run_summary_line(const IngestReport& report) {
  std::string line = summary_line(report);
  if (report.source) {
    line += "; ";
    line += source_line(*report.source);
  }
  return line;
}

std::string summary_line(const IngestReport& report) {
  const auto& changes = report.outcome.changes;
  return std::to_string(changes.new_recipients.size()) + " new, " +
         std::to_string(changes.changed_recipients.size()) + " changed, " +
         std::to_string(changes.removed_recipients.size()) + " removed, " +
         plural(report.outcome.warnings.size(), "warning", "warnings");
}

}  // namespace service::sync::github_ingest
