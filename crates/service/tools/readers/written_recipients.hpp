// A hand reader of recipient objects laid out exactly as this tool writes
// them: every member in table order, as recipient_members.hpp spells the
// layout, and texts without escapes. It exists for speed alone: walking that
// layout by hand costs a fraction of simdjson's walk over each member, and a
// run at 1e6 rows took 3.77 s with it against 4.06 s without (one core; see
// bench/README.md). For any other layout `read` returns false and the
// general reader (previous_recipients.cpp) takes the object over.
//
// One reader serves one thread and reads the objects of one text in order.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/recipient_members.hpp"
#include "sync/github_ingest/records.hpp"

namespace service::tools {

using sync::github_ingest::FIRST_MEMBER_OPEN;
using sync::github_ingest::LIST_SEPARATOR;
using sync::github_ingest::MEMBER_NAME_CLOSE;
using sync::github_ingest::NEXT_MEMBER_OPEN;
using sync::github_ingest::RECIPIENT_MEMBERS;
using sync::github_ingest::RecipientMember;

class WrittenRecipients {
 public:
  // Borrows `text`, the whole document, for the life of the reader.
  explicit WrittenRecipients(std::string_view text);

  // How many objects in `text` begin as written ones. A quote inside a JSON
  // string is escaped, so in valid JSON each one found starts an object.
  // Other objects may begin so too; no more written ones than the text could
  // hold are counted, so a reservation from it stays below 1.6 times the
  // text's size (472-byte records for objects of at least 299 bytes).
  [[nodiscard]] std::size_t count(std::string_view text) const;

  // Reads the object at `at`; on false, some fields of `recipient` may be set.
  [[nodiscard]] bool read(const char* at,
                          sync::github_ingest::Recipient& recipient);

 private:
  bool skip(std::string_view expected);
  bool text(std::string_view& out);

  // What comes before each member's value: `{"name": ` for the first
  // member, `, "name": ` for the others.
  std::array<std::string, RECIPIENT_MEMBERS.size()> keys_;
  std::size_t smallest_ = 0;  // bytes of the shortest written object
  const char* at_ = nullptr;
  const char* end_;
  // The next '\\' at or after the last text read. Objects are read in the
  // order of the text, so every text read after it that ends before it
  // holds no backslash.
  const char* backslash_;
  std::vector<std::string_view> texts_;  // of the list being read
};

}  // namespace service::tools
