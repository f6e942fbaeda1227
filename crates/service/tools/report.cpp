#include "report.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "recipient_members.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::IngestOutcome;
using sync::github_ingest::Recipient;

// (hash of key, index) for every record, sorted: records of one key are
// then neighbours in row order, found without a node per key.
using HashedKeys = std::vector<std::pair<std::size_t, std::size_t>>;

HashedKeys hashed_keys(std::span<const Recipient> recipients) {
  HashedKeys hashed;
  hashed.reserve(recipients.size());
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    hashed.emplace_back(hash(recipients[i].recipient_key), i);
  }
  std::sort(hashed.begin(), hashed.end());
  return hashed;
}

// The last record of `recipients` with `key`, or nullptr.
const Recipient* last_record(std::span<const Recipient> recipients,
                             const HashedKeys& hashed, std::string_view key) {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  auto end = std::upper_bound(
      hashed.begin(), hashed.end(), hash,
      [](std::size_t value, const auto& entry) { return value < entry.first; });
  for (; end != hashed.begin() && std::prev(end)->first == hash; --end) {
    const Recipient& record = recipients[std::prev(end)->second];
    if (record.recipient_key == key) return &record;
  }
  return nullptr;
}

// For each key of `keys`, the last record of `recipients` that has it.
std::unordered_map<std::string_view, const Recipient*> last_records(
    std::span<const Recipient> recipients, std::span<const std::string> keys) {
  std::unordered_map<std::string_view, const Recipient*> last;
  last.reserve(keys.size());
  for (const std::string& key : keys) last.emplace(key, nullptr);
  if (last.empty()) return last;
  for (const Recipient& recipient : recipients) {
    const auto found = last.find(recipient.recipient_key);
    if (found != last.end()) found->second = &recipient;
  }
  return last;
}

// The previous side is walked once; the current side is looked up in its
// sorted hashes, which the duplicate search needs anyway.
void add_field_changes(std::span<const Recipient> previous,
                       const HashedKeys& hashed, IngestReport& report) {
  const std::vector<std::string>& changed =
      report.outcome.changes.changed_recipients;
  const std::span<const Recipient> current = report.outcome.recipients;
  const auto before = last_records(previous, changed);
  const auto add = [&](const std::string& key, std::string_view field,
                       const std::optional<std::string>& old_value,
                       const std::optional<std::string>& new_value) {
    if (old_value != new_value) {
      report.field_changes.push_back({key, field, old_value, new_value});
    }
  };
  for (const std::string& key : changed) {
    const Recipient* old_record = before.at(key);
    const Recipient* new_record = last_record(current, hashed, key);
    if (old_record == nullptr || new_record == nullptr) continue;
    add(key, "source_row_id", old_record->source_row_id,
        new_record->source_row_id);
    add(key, "discord_username", old_record->discord_username,
        new_record->discord_username);
    add(key, "discord_user_id", old_record->discord_user_id,
        new_record->discord_user_id);
  }
}

// Keys that several recipients share: runs of equal hashes are the only
// candidates, and are split by key, each part in row order since the run
// is sorted by index.
void add_duplicate_keys(const HashedKeys& hashed, IngestReport& report) {
  const std::vector<Recipient>& recipients = report.outcome.recipients;
  std::vector<std::size_t> group;
  for (std::size_t start = 0; start < hashed.size();) {
    std::size_t end = start + 1;
    while (end < hashed.size() && hashed[end].first == hashed[start].first) {
      ++end;
    }
    if (end - start > 1) {
      group.clear();
      for (std::size_t i = start; i < end; ++i) {
        group.push_back(hashed[i].second);
      }
      while (!group.empty()) {
        const std::string_view key = recipients[group.front()].recipient_key;
        DuplicateKey duplicate{.key = std::string(key)};
        std::erase_if(group, [&](std::size_t index) {
          if (recipients[index].recipient_key != key) return false;
          duplicate.row_ids.push_back(recipients[index].source_row_id);
          return true;
        });
        if (duplicate.row_ids.size() > 1) {
          report.duplicate_keys.push_back(std::move(duplicate));
        }
      }
    }
    start = end;
  }
  std::sort(report.duplicate_keys.begin(), report.duplicate_keys.end(),
            [](const DuplicateKey& a, const DuplicateKey& b) {
              return a.key < b.key;
            });
}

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

// Writes JSON into one buffer that is handed on once it holds a chunk, at the
// end of an array element or list item. Strings that need escaping go through
// nlohmann's serializer into a reused scratch text, so nothing is allocated per
// string.
class JsonWriter {
 public:
  static constexpr std::size_t CHUNK = std::size_t{1} << 20;

  explicit JsonWriter(const std::function<void(std::string_view)>& sink)
      : sink_(sink),
        serializer_(
            std::make_shared<nlohmann::detail::output_string_adapter<char>>(
                escaped_),
            ' ') {
    buffer_.resize(CHUNK + CHUNK / 4);
  }

  void raw(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }

  void string(std::string_view text) {
    if (needs_escape(text)) {
      escaped_.clear();
      scratch_.get_ref<std::string&>().assign(text);
      serializer_.dump(scratch_, false, false, 0);
      raw(escaped_);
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

  // Kept out of line so that the writes above stay small enough to inline.
  [[gnu::noinline]] void grow(std::size_t size) {
    buffer_.resize(std::max(buffer_.size() * 2, used_ + size));
  }

  const std::function<void(std::string_view)>& sink_;
  std::string buffer_;
  std::size_t used_ = 0;
  std::string escaped_;
  nlohmann::json scratch_ = "";
  nlohmann::detail::serializer<nlohmann::json> serializer_;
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

std::string plural(std::size_t count, std::string_view one,
                   std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

IngestReport make_report(IngestOutcome outcome,
                         std::span<const Recipient> previous) {
  IngestReport report{.outcome = std::move(outcome)};
  const HashedKeys hashed = hashed_keys(report.outcome.recipients);
  add_field_changes(previous, hashed, report);
  add_duplicate_keys(hashed, report);
  return report;
}

void render_report(const IngestReport& report,
                   const std::function<void(std::string_view)>& sink) {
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
  out.array_member("field_changes", report.field_changes, false,
                   [&](const FieldChange& change) {
                     out.raw("{\"key\": ");
                     out.string(change.key);
                     out.raw(", \"field\": ");
                     out.string(change.field);
                     out.raw(", \"old\": ");
                     out.optional(change.old_value);
                     out.raw(", \"new\": ");
                     out.optional(change.new_value);
                     out.raw("}");
                   });
  out.array_member("duplicate_keys", report.duplicate_keys, false,
                   [&](const DuplicateKey& duplicate) {
                     out.raw("{\"key\": ");
                     out.string(duplicate.key);
                     out.raw(", \"row_ids\": ");
                     out.list(duplicate.row_ids);
                     out.raw("}");
                   });
  out.array_member("notices", report.notices, true, [&](const Notice& notice) {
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
  out.raw("}\n");
  out.flush();
}

std::string summary_line(const IngestReport& report) {
  const auto& changes = report.outcome.changes;
  return std::to_string(changes.new_recipients.size()) + " new, " +
         std::to_string(changes.changed_recipients.size()) + " changed, " +
         std::to_string(changes.removed_recipients.size()) + " removed, " +
         plural(report.outcome.warnings.size(), "warning", "warnings");
}

}  // namespace service::tools
