/*
 * Parses text holding one JSON object per line into rows, stopping at the first bad line. The
 * outer loop cuts the text into lines and gives each non-blank one to a single reader, whose
 * parser is reused from line to line. The reader answers with a description, empty on success, and
 * separately keeps the offset of the failure when simdjson can tell it. The loop adds that offset
 * to the line's start for a line and column, or else reports the line number alone.
 */
#include "json_lines.hpp"

#include <simdjson.h>

#include <cstring>

#include "input_text.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

namespace ondemand = simdjson::ondemand;
using sync::github_ingest::IngestRow;

// Reads the object of one line into a row, remembering where it failed.
class LineReader {
 public:
  explicit LineReader(ondemand::parser& parser) : parser_(parser) {}

  // Returns "" on success, else what is wrong.
  std::string read(simdjson::padded_string_view line, IngestRow& row) {
    start_ = line.data();
    // Failures that never reach failure(), such as a missing member, must leave this empty, so
    // that the message names just the line.
    offset_.reset();
    ondemand::document document;
    if (auto error = parser_.iterate(line).get(document)) {
      return std::string("cannot parse JSON (") +
             simdjson::error_message(error) + ")";
    }
    ondemand::object object;
    if (auto error = document.get_object().get(object)) {
      // The root's brackets are checked before anything inside it, so an
      // object left open and one followed by more text both end here.
      if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) {
        return failure(document, simdjson::SUCCESS,
                       "the object is not closed, or text follows it");
      }
      return failure(document, error, "expected one JSON object");
    }
    bool have_id = false;
    bool have_fields = false;
    for (auto member : object) {
      std::string_view key;
      if (auto error = member.unescaped_key().get(key)) {
        return failure(document, error, "bad member name");
      }
      if (key == "row_id") {
        // The empty braces are error code 0, SUCCESS, so failure() adds no simdjson text: the JSON
        // is well formed and the rule broken is this format's own.
        if (have_id) return failure(document, {}, "\"row_id\" given twice");
        have_id = true;
        std::string_view id;
        if (auto error = member.value().get_string().get(id)) {
          return failure(document, error, "\"row_id\" must be a string");
        }
        row.row_id = id;
      } else if (key == "fields") {
        if (have_fields) {
          return failure(document, {}, "\"fields\" given twice");
        }
        have_fields = true;
        ondemand::object fields;
        if (auto error = member.value().get_object().get(fields)) {
          return failure(document, error, "\"fields\" must be an object");
        }
        for (auto cell : fields) {
          std::string_view column;
          std::string_view text;
          if (auto error = cell.unescaped_key().get(column)) {
            return failure(document, error, "bad column name");
          }
          // Copied before the value is read, for the message below and then as the map's key.
          std::string owned_column(column);
          if (auto error = cell.value().get_string().get(text)) {
            return failure(document, error,
                           "the cell of column " +
                               quote_for_message(owned_column) +
                               " must be a string");
          }
          // emplace() keeps the first cell and reports false on a repeat, which is refused here
          // instead of being dropped silently. The message uses the view `column`, since the owned
          // string may already have been moved from.
          if (!row.fields.emplace(std::move(owned_column), text).second) {
            return failure(
                document, {},
                "column " + quote_for_message(column) + " given twice");
          }
        }
      } else {
        return failure(document, {},
                       "unknown member " + quote_for_message(key) +
                           " (expected \"row_id\" and \"fields\")");
      }
    }
    // Past the object, the document has a location only if text follows.
    const char* rest = nullptr;
    if (document.current_location().get(rest) == simdjson::SUCCESS) {
      return failure(document, {}, "text after the object");
    }
    if (!have_id) return "missing \"row_id\"";
    if (!have_fields) return "missing \"fields\"";
    return {};
  }

  // The byte offset within the line where the error was seen, when known.
  [[nodiscard]] std::optional<std::size_t> offset() const { return offset_; }

 private:
  // Must run while the document is still where the error occurred, since the location is asked for
  // here. The pointer lies in the caller's buffer, so subtracting the line's start gives an offset
  // in bytes. INCORRECT_TYPE gets no extra text, because the caller's words already say which type
  // was expected.
  std::string failure(ondemand::document& document, simdjson::error_code error,
                      std::string what) {
    const char* location = nullptr;
    if (document.current_location().get(location) == simdjson::SUCCESS) {
      offset_ = static_cast<std::size_t>(location - start_);
    }
    if (error != simdjson::SUCCESS && error != simdjson::INCORRECT_TYPE) {
      what += std::string(" (") + simdjson::error_message(error) + ")";
    }
    return what;
  }

  ondemand::parser& parser_;
  const char* start_ = nullptr;
  std::optional<std::size_t> offset_;
};

// A carriage return counts as blank, so an empty line in a CRLF file is skipped too.
bool is_blank_json(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

// `capacity` is the number of readable bytes from the start of `text`, and must exceed its size by
// at least simdjson's padding.
std::expected<std::vector<IngestRow>, std::string> parse_json_lines(
    std::string_view name, std::string_view text, std::size_t capacity) {
  ondemand::parser parser;
  LineReader reader(parser);
  std::vector<IngestRow> rows;
  std::size_t line_number = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = line_end(text, start);
    const std::string_view line = text.substr(start, end - start);
    if (!is_blank_json(line)) {
      IngestRow row;
      // Lines are parsed in place, the following ones serving as padding. With 100 bytes of text
      // and a capacity of 164, a line starting at 40 is given 124.
      const std::string what =
          reader.read(simdjson::padded_string_view(line.data(), line.size(),
                                                   capacity - start),
                      row);
      if (!what.empty()) {
        if (const auto offset = reader.offset()) {
          return std::unexpected(located(name, text, start + *offset, what));
        }
        return std::unexpected(std::string(name) + ":" +
                               std::to_string(line_number) + ": " + what);
      }
      rows.push_back(std::move(row));
    }
    // Steps over the line feed. A last line without one ends at text.size(), so the start passes
    // the size and the loop stops. Blank lines are counted too, keeping reported numbers equal to
    // the file's.
    start = end + 1;
    ++line_number;
  }
  return rows;
}

}  // namespace service::tools
