#include "report.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "recipient_members.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::IngestOutcome;
using sync::github_ingest::Recipient;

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

void add_field_changes(std::span<const Recipient> previous,
                       IngestReport& report) {
  const std::vector<std::string>& changed =
      report.outcome.changes.changed_recipients;
  const auto before = last_records(previous, changed);
  const auto after = last_records(report.outcome.recipients, changed);
  const auto add = [&](const std::string& key, std::string_view field,
                       const std::optional<std::string>& old_value,
                       const std::optional<std::string>& new_value) {
    if (old_value != new_value) {
      report.field_changes.push_back({key, field, old_value, new_value});
    }
  };
  for (const std::string& key : changed) {
    const Recipient* old_record = before.at(key);
    const Recipient* new_record = after.at(key);
    if (old_record == nullptr || new_record == nullptr) continue;
    add(key, "source_row_id", old_record->source_row_id,
        new_record->source_row_id);
    add(key, "discord_username", old_record->discord_username,
        new_record->discord_username);
    add(key, "discord_user_id", old_record->discord_user_id,
        new_record->discord_user_id);
  }
}

// Keys that several recipients share. Sorting (hash, index) pairs finds the
// candidates without a node per key; only records whose hashes collide are
// then compared by key, in row order.
void add_duplicate_keys(IngestReport& report) {
  const std::vector<Recipient>& recipients = report.outcome.recipients;
  std::vector<std::pair<std::size_t, std::size_t>> hashed;
  hashed.reserve(recipients.size());
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    hashed.emplace_back(hash(recipients[i].recipient_key), i);
  }
  std::sort(hashed.begin(), hashed.end());
  std::vector<std::size_t> group;
  for (std::size_t start = 0; start < hashed.size();) {
    std::size_t end = start + 1;
    while (end < hashed.size() && hashed[end].first == hashed[start].first) {
      ++end;
    }
    if (end - start > 1) {
      // Equal hashes, mostly equal keys: split the run by key, each part
      // in row order since the run is sorted by index.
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
// control characters, quotes and backslashes do.
bool needs_escape(std::string_view text) {
  bool found = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    found |= byte < 0x20 || byte == '"' || byte == '\\';
  }
  return found;
}

// Writes JSON through a buffer that is handed on whenever it fills. Strings
// that need escaping go through nlohmann's serializer; one serializer and
// one scratch value serve them all, so nothing is allocated per string.
class JsonWriter {
 public:
  static constexpr std::size_t CHUNK = std::size_t{1} << 20;

  explicit JsonWriter(const std::function<void(std::string_view)>& sink)
      : sink_(sink),
        serializer_(
            std::make_shared<nlohmann::detail::output_string_adapter<char>>(
                out_),
            ' ') {
    out_.reserve(CHUNK + CHUNK / 4);
  }

  void raw(std::string_view text) { out_.append(text); }

  void string(std::string_view text) {
    if (!needs_escape(text)) {
      out_.push_back('"');
      out_.append(text);
      out_.push_back('"');
    } else {
      scratch_.get_ref<std::string&>().assign(text);
      serializer_.dump(scratch_, false, false, 0);
    }
    if (out_.size() >= CHUNK) flush();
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
      if (i > 0) raw(", ");
      string(texts[i]);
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
    }
    raw(first ? "]" : "\n  ]");
    raw(last ? "\n" : ",\n");
  }

  void flush() {
    if (!out_.empty()) sink_(out_);
    out_.clear();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string out_;
  nlohmann::json scratch_ = "";
  nlohmann::detail::serializer<nlohmann::json> serializer_;
};

void write_recipient(JsonWriter& out, const Recipient& recipient) {
  std::string_view separator = "{\"";
  for (const RecipientMember& member : RECIPIENT_MEMBERS) {
    out.raw(separator);
    out.raw(member.name);
    out.raw("\": ");
    if (member.text != nullptr) {
      out.string(recipient.*member.text);
    } else if (member.optional != nullptr) {
      out.optional(recipient.*member.optional);
    } else {
      out.list(recipient.*member.list);
    }
    separator = ", \"";
  }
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
  add_field_changes(previous, report);
  add_duplicate_keys(report);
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
  out.array_member("duplicate_keys", report.duplicate_keys, true,
                   [&](const DuplicateKey& duplicate) {
                     out.raw("{\"key\": ");
                     out.string(duplicate.key);
                     out.raw(", \"row_ids\": ");
                     out.list(duplicate.row_ids);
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
