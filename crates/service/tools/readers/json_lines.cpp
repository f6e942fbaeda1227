#include "readers/json_lines.hpp"

#include <simdjson.h>

#include <cstring>
#include <utility>
#include <vector>

#include "files/input_text.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

namespace ondemand = simdjson::ondemand;
using sync::github_ingest::RowTable;
using sync::github_ingest::TableError;
using sync::github_ingest::TextSpan;

// Reads the object of one line into a row of the table, remembering where it
// failed.
class LineReader {
 public:
  LineReader(ondemand::parser& parser, RowTable& table)
      : parser_(parser), table_(table) {}

  // Returns "" on success, else what is wrong; then the table holds part of
  // the row, and is of no further use.
  std::string read(simdjson::padded_string_view line) {
    start_ = line.data();
    offset_.reset();
    cells_.clear();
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
        if (have_id) return failure(document, {}, "\"row_id\" given twice");
        have_id = true;
        TextSpan id;
        if (auto error = text_of(member.value()).get(id)) {
          return failure(document, error, "\"row_id\" must be a string");
        }
        // The cells are added once the id is known; "fields" may come first.
        id_ = id;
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
          TextSpan text;
          if (auto error = cell.unescaped_key().get(column)) {
            return failure(document, error, "bad column name");
          }
          const std::size_t index = column_index(column);
          if (auto error = text_of(cell.value()).get(text)) {
            return failure(document, error,
                           "the cell of column " +
                               quote_for_message(table_.column_names()[index]) +
                               " must be a string");
          }
          for (const auto& [earlier, span] : cells_) {
            if (earlier == index) {
              return failure(
                  document, {},
                  "column " + quote_for_message(table_.column_names()[index]) +
                      " given twice");
            }
          }
          cells_.emplace_back(index, text);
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
    // Columns are the table's and each cell within its text: the table
    // cannot refuse these.
    (void)table_.add_row(id_);
    for (const auto& [column, span] : cells_) {
      (void)table_.add_cell(column, span);
    }
    return {};
  }

  // The byte offset within the line where the error was seen, when known.
  [[nodiscard]] std::optional<std::size_t> offset() const { return offset_; }

 private:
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

  // A string value as a span of the table: the input's own bytes when it
  // holds no escape, else its unescaped text appended to the table.
  simdjson::simdjson_result<TextSpan> text_of(
      simdjson::simdjson_result<ondemand::value> value) {
    std::string_view raw;
    if (auto error = value.raw_json_token().get(raw)) return error;
    std::string_view text;
    if (auto error = value.get_string().get(text)) return error;
    // The token runs from the opening quote to the next token. With no
    // backslash before the closing quote the text is the bytes in between.
    if (raw.size() > text.size() + 1 && raw[text.size() + 1] == '"' &&
        std::memchr(raw.data() + 1, '\\', text.size()) == nullptr) {
      return TextSpan{.offset = static_cast<std::size_t>(raw.data() + 1 -
                                                         table_.text().data()),
                      .size = text.size()};
    }
    return table_.append_text(text);
  }

  // The index of `column`, added to the table when new.
  std::size_t column_index(std::string_view column) {
    if (const auto found = table_.find_column(column)) return *found;
    return *table_.add_column(std::string(column));
  }

  ondemand::parser& parser_;
  RowTable& table_;
  TextSpan id_;
  std::vector<std::pair<std::size_t, TextSpan>> cells_;
  const char* start_ = nullptr;
  std::optional<std::size_t> offset_;
};

bool is_blank_json(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Parses the text at [offset, offset + size) of `buffer`, which simdjson's
// padding follows, into a table that adopts the buffer.
std::expected<RowTable, std::string> table_of(std::string_view name,
                                              std::string buffer,
                                              std::size_t offset,
                                              std::size_t size) {
  // The parser reads the table's own text while unescaped texts are
  // appended to it, so the buffer must never move: no unescaped text is
  // longer than its escaped form, and without a backslash none is appended.
  if (std::string_view(buffer).substr(offset, size).find('\\') !=
      std::string_view::npos) {
    buffer.reserve(buffer.size() + size);
  }
  const std::size_t readable = buffer.size() - offset;
  RowTable table(std::move(buffer));
  const std::string_view text = table.text().substr(offset, size);
  ondemand::parser parser;
  LineReader reader(parser, table);
  std::size_t line_number = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = line_end(text, start);
    const std::string_view line = text.substr(start, end - start);
    if (!is_blank_json(line)) {
      const std::string what = reader.read(simdjson::padded_string_view(
          line.data(), line.size(), readable - start));
      if (!what.empty()) {
        if (const auto at = reader.offset()) {
          return std::unexpected(located(name, text, start + *at, what));
        }
        return std::unexpected(std::string(name) + ":" +
                               std::to_string(line_number) + ": " + what);
      }
    }
    start = end + 1;
    ++line_number;
  }
  return table;
}

}  // namespace

std::expected<RowTable, std::string> read_json_lines_table(InputText input) {
  const std::string name = input.name();
  const std::size_t offset = input.text_offset();
  const std::size_t size = input.text().size();
  return table_of(name, std::move(input).take_buffer(), offset, size);
}

}  // namespace service::tools
