/*
 * Lets a header pass when it names either key column, and otherwise builds one line that lists
 * what was found and the nearest match for each wanted name. Nearness is an edit distance over
 * folded names, so letter case and spaces count for nothing, while the message quotes the header's
 * own spelling. No state is kept between calls.
 */
#include "key_columns.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "input_text.hpp"
#include "sync/github_ingest/mapping.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;

// A header of thousands of columns, or of huge names, still gives a message
// of one short line: names are cut, and the list stops past this many bytes.
constexpr std::size_t NAME_LIMIT = 40;
constexpr std::size_t LIST_LIMIT = 600;

std::string folded(std::string_view text) {
  std::string out = ingest::ascii_lowercase(text);
  std::erase(out, ' ');
  return out;
}

}  // namespace

// After pass i, row[j] is the distance from the first i bytes of `a` to the first j of `b`. For
// "ab" and "b" the row goes 0 1, then 1 1, then 2 1, so the answer is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the Levenshtein table at a time.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row.back();
}

std::size_t column_distance(std::string_view a, std::string_view b) {
  return edit_distance(folded(a), folded(b));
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
  const std::size_t list_start = message.size();
  for (std::size_t i = 0; i < header.size(); ++i) {
    // Tested before a name is added, so the list can pass the limit by one name; the count
    // includes this column.
    if (message.size() - list_start > LIST_LIMIT) {
      message += ", … (" + std::to_string(header.size() - i) + " more)";
      break;
    }
    message += (i == 0 ? " " : ", ") + quote_for_message(header[i], NAME_LIMIT);
  }
  for (const std::string_view column : wanted) {
    // The first of equally close columns, in header order.
    const auto closest =
        std::ranges::min_element(header, {}, [&](const std::string& found) {
          return column_distance(found, column);
        });
    // Only an empty header has no closest column, and then neither wanted name has one.
    if (closest == header.end()) break;
    message += "; closest to " + ingest::quote_debug(column) + ": " +
               quote_for_message(*closest, NAME_LIMIT);
  }
  return message;
}

}  // namespace service::tools
