#include "readers/written_recipients.hpp"

#include <algorithm>

namespace service::tools {

using sync::github_ingest::Recipient;

// The next backslash is first looked up by the first text read.
WrittenRecipients::WrittenRecipients(std::string_view text)
    : end_(text.data() + text.size()), backslash_(text.data()) {
  for (std::size_t index = 0; index < keys_.size(); ++index) {
    const RecipientMember& member = RECIPIENT_MEMBERS[index];
    keys_[index] =
        std::string(index == 0 ? FIRST_MEMBER_OPEN : NEXT_MEMBER_OPEN) +
        std::string(member.name) + std::string(MEMBER_NAME_CLOSE);
    // "" for a text, null for an optional one, [] for a list.
    smallest_ += keys_[index].size() + (member.optional != nullptr ? 4 : 2);
  }
  smallest_ += 1;  // the closing brace
}

std::size_t WrittenRecipients::count(std::string_view text) const {
  std::size_t count = 0;
  for (std::size_t at = text.find(keys_[0]); at != std::string_view::npos;
       at = text.find(keys_[0], at + keys_[0].size()))
    ++count;
  return std::min(count, text.size() / smallest_);
}

bool WrittenRecipients::read(const char* at, Recipient& recipient) {
  at_ = at;
  for (std::size_t index = 0; index < RECIPIENT_MEMBERS.size(); ++index) {
    const RecipientMember& member = RECIPIENT_MEMBERS[index];
    if (!skip(keys_[index])) return false;
    std::string_view value;
    if (member.text != nullptr) {
      if (!text(value)) return false;
      recipient.*member.text = value;
    } else if (member.optional != nullptr) {
      if (skip("null")) continue;
      if (!text(value)) return false;
      (recipient.*member.optional).emplace(value);
    } else {
      if (!skip("[")) return false;
      if (skip("]")) continue;
      // The texts are found first so that the list is allocated once.
      texts_.clear();
      do {
        if (!text(value)) return false;
        texts_.push_back(value);
      } while (skip(LIST_SEPARATOR));
      if (!skip("]")) return false;
      (recipient.*member.list).assign(texts_.begin(), texts_.end());
    }
  }
  return skip("}");
}

bool WrittenRecipients::skip(std::string_view expected) {
  if (static_cast<std::size_t>(end_ - at_) < expected.size() ||
      std::string_view(at_, expected.size()) != expected) {
    return false;
  }
  at_ += expected.size();
  return true;
}

// A text without escapes. The next backslash in the input is looked up once
// and again only when passed, so a text ending before it needs no search of
// its own.
bool WrittenRecipients::text(std::string_view& out) {
  if (at_ == end_ || *at_ != '"') return false;
  const char* const start = at_ + 1;
  const std::string_view rest(start, static_cast<std::size_t>(end_ - start));
  const std::size_t close = rest.find('"');
  if (close == std::string_view::npos) return false;
  if (backslash_ < start) {
    const std::size_t next = rest.find('\\');
    backslash_ = next == std::string_view::npos ? end_ : start + next;
  }
  if (backslash_ < start + close) return false;
  out = rest.substr(0, close);
  at_ = start + close + 1;
  return true;
}

}  // namespace service::tools
