/*
 * Derives a person's id, title and profile link from one login, so a test names someone once and
 * can tell which key to expect. Times made from counters go through the sync library's own
 * formatter.
 */
#include "support/served_board.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "sync/time_form.hpp"

namespace service::test {

std::string board_time(long n) {
  // The base is midnight UTC in Unix seconds: 86400 gives 2026-01-02T00:00:00Z, and -1 gives
  // 2025-12-31T23:59:59Z.
  return sync::format_utc_seconds(
      std::chrono::system_clock::from_time_t(1'767'225'600 + n));
}

FakeItem person(std::string_view login, std::string_view discord,
                std::string updated_at) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on `+`.
  std::string id = "PVTI_";
  id += login;
  std::string profile = "https://github.com/";
  profile += login;
  return {.id = std::move(id),
          .values = {text_value("Title", login),
                     text_value("github_profile_url", profile),
                     text_value("discord_username", discord)},
          .updated_at = std::move(updated_at)};
}

FakeItem person(std::string_view login, std::string_view discord,
                long version) {
  return person(login, discord, board_time(version));
}

std::string render_people(
    std::span<const sync::recipient_store::Recipient> recipients) {
  std::vector<std::string> parts;
  parts.reserve(recipients.size());
  for (const sync::recipient_store::Recipient& recipient : recipients) {
    // An absent Discord name reads `key=-`, an empty one `key=`.
    parts.push_back(recipient.recipient_key + "=" +
                    recipient.discord_username.value_or("-"));
  }
  // Sorting makes the text independent of the order in which the recipients were handed in.
  std::sort(parts.begin(), parts.end());
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

// `board_` is declared before `server_`, so it exists when its handler is taken and is destroyed
// after the server that calls it.
ServedBoard::ServedBoard(std::vector<FakeItem> items, std::string token,
                         const HandlerWrap& wrap, std::size_t page_size)
    : board_(std::move(items), page_size, {}, std::move(token)),
      server_(wrap ? wrap(board_.handler()) : board_.handler()) {}

}  // namespace service::test
