#include "key_columns.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/mapping.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;

std::string folded(std::string_view text) {
  std::string out = ingest::ascii_lowercase(text);
  std::erase(out, ' ');
  return out;
}

// The header's names go into the message until it is this long.
constexpr std::size_t LISTED_NAMES_LIMIT = 1000;
// Bytes of a name that a message quotes; quoted, a byte takes at most six.
constexpr std::size_t QUOTED_NAME_LIMIT = 32;

// `name` quoted, cut after QUOTED_NAME_LIMIT bytes (never inside a
// character) and then followed by "…".
std::string short_quote(std::string_view name) {
  if (name.size() <= QUOTED_NAME_LIMIT) return ingest::quote_debug(name);
  std::size_t cut = QUOTED_NAME_LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return ingest::quote_debug(name.substr(0, cut)) + "…";
}

}  // namespace

std::size_t column_distance(std::string_view a, std::string_view b) {
  const std::string left = folded(a);
  const std::string right = folded(b);
  // One row of the Levenshtein table at a time.
  std::vector<std::size_t> row(right.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= left.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (left[i - 1] == right[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row.back();
}

std::optional<std::string> missing_key_columns(
    std::span<const std::string> header) {
  const std::string_view wanted[] = {ingest::column::TITLE,
                                     ingest::column::GITHUB_PROFILE_URL};
  if (std::ranges::any_of(header, [&](const std::string& column) {
        return column == wanted[0] || column == wanted[1];
      })) {
    return std::nullopt;
  }
  std::string message = "no column " + ingest::quote_debug(wanted[0]) + " or " +
                        ingest::quote_debug(wanted[1]) +
                        " in the header, so no row could give a recipient; "
                        "columns found:";
  // Bounded, like every message: a header may hold any number of names of
  // any length.
  std::size_t listed = 0;
  while (listed < header.size() && message.size() < LISTED_NAMES_LIMIT) {
    message += (listed == 0 ? " " : ", ") + short_quote(header[listed]);
    ++listed;
  }
  if (listed < header.size()) {
    message += " and " + std::to_string(header.size() - listed) + " more";
  }
  for (const std::string_view column : wanted) {
    // The first of equally close columns, in header order.
    const auto closest =
        std::ranges::min_element(header, {}, [&](const std::string& found) {
          return column_distance(found, column);
        });
    if (closest == header.end()) break;
    message += "; closest to " + ingest::quote_debug(column) + ": " +
               short_quote(*closest);
  }
  return message;
}

}  // namespace service::tools
