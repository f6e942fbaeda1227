#include "delimited_table.hpp"

#include <csv.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "file_row_source.hpp"
#include "input_text.hpp"
#include "key_columns.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::IngestRow;
using sync::github_ingest::RowTable;
using sync::github_ingest::TextSpan;

// libcsv grows its cell buffer by a fixed block, copying it each time where
// realloc cannot grow in place: a 4 MiB quoted cell took 72 s under ASan with
// its 128-byte default. Input is fed in pieces, and before each the block is
// made as large as the buffer, so the buffer doubles and copying stays linear.
constexpr std::size_t CSV_PIECE = std::size_t{64} << 10;

// Collects cells into a table: the first row is the header, every later one
// a data row under the header's names. Stops at the first error.
class TableBuilder {
 public:
  TableBuilder(std::string_view name, const DelimitedOptions& options,
               char line_break, RowTable& table, std::size_t expected_rows)
      : name_(name),
        options_(options),
        line_break_(line_break),
        table_(table),
        expected_rows_(expected_rows) {}

  // The physical line being read, and the one the current row started on.
  void set_line(std::size_t line) { line_ = line; }
  void set_row_line(std::size_t line) { row_line_ = line; }
  [[nodiscard]] std::size_t row_line() const { return row_line_; }
  [[nodiscard]] bool failed() const { return !error_.empty(); }
  [[nodiscard]] std::string take_error() { return std::move(error_); }

  // Cells of the current row: a view into the table's text, or text that
  // libcsv unescaped into its own buffer, which the table keeps a copy of.
  void add_cell(std::string_view text) {
    cells_.push_back(
        {.offset = static_cast<std::size_t>(text.data() - table_.text().data()),
         .size = text.size()});
  }
  void add_owned_cell(std::string_view text) {
    cells_.push_back(table_.append_text(text));
  }

  void end_row() {
    if (!failed()) {
      if (header_done_) {
        add_data_row();
      } else {
        for (const TextSpan cell : cells_) {
          header_.emplace_back(table_.text().substr(cell.offset, cell.size));
        }
        finish_header();
      }
    }
    cells_.clear();
  }

  [[nodiscard]] std::expected<void, std::string> finish() {
    if (failed()) return std::unexpected(take_error());
    if (!header_done_) {
      return std::unexpected(std::string(name_) +
                             ":1: no header line naming the columns");
    }
    // After the whole file parsed, so that its own errors are named first.
    if (auto missing = missing_key_columns(header_)) {
      std::string message = std::string(name_) + ":" +
                            std::to_string(header_line_) + ": " + *missing;
      if (!options_.delimiter_origin.empty()) {
        message += "; cells were split at " +
                   delimiter_name(options_.delimiter) + " (from " +
                   options_.delimiter_origin + "; --delimiter sets it)";
      }
      return std::unexpected(std::move(message));
    }
    return {};
  }

  void fail(std::size_t line, std::string_view what) {
    if (failed()) return;
    error_ = std::string(name_) + ":" + std::to_string(line) + ": " +
             std::string(what);
  }
  void fail_at(std::string_view text, std::size_t offset,
               std::string_view what) {
    if (!failed()) error_ = located(name_, text, offset, what, line_break_);
  }

 private:
  void add_data_row() {
    if (cells_.size() > header_.size()) {
      fail(line_, "row has " + std::to_string(cells_.size()) +
                      " cells, more than the header's " +
                      std::to_string(header_.size()) + " columns");
      return;
    }
    if (options_.id_column && cells_.size() <= id_index_) {
      fail(row_line_, "row has no cell in the id column " +
                          quote_for_message(*options_.id_column));
      return;
    }
    if (options_.id_column) {
      const TextSpan cell = cells_[id_index_];
      const auto [seen, added] = id_lines_.try_emplace(
          std::string(table_.text().substr(cell.offset, cell.size)), row_line_);
      if (!added) {
        fail(row_line_,
             "the id " + quote_for_message(seen->first) + " in column " +
                 quote_for_message(*options_.id_column) +
                 " repeats the row of line " + std::to_string(seen->second) +
                 "; --id-column needs a column whose cells are unique");
        return;
      }
    }
    ++row_count_;
    const TextSpan id = options_.id_column
                            ? cells_[id_index_]
                            : table_.append_text(std::to_string(row_count_));
    // Columns are the header's, in its order, and each cell is within the
    // text: the table cannot refuse these.
    (void)table_.add_row(id);
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      (void)table_.add_cell(i, cells_[i]);
    }
  }

  void finish_header() {
    header_done_ = true;
    header_line_ = row_line_;
    std::unordered_set<std::string_view> seen;
    for (const std::string& column : header_) {
      if (!seen.insert(column).second) {
        fail(row_line_, "column " + quote_for_message(column) +
                            " appears twice in the header");
        return;
      }
    }
    for (const std::string& column : header_) {
      (void)table_.add_column(column);
    }
    table_.reserve(expected_rows_, expected_rows_ * header_.size());
    if (!options_.id_column) return;
    for (std::size_t i = 0; i < header_.size(); ++i) {
      if (header_[i] == *options_.id_column) {
        id_index_ = i;
        return;
      }
    }
    fail(row_line_, "no column " + quote_for_message(*options_.id_column) +
                        " in the header");
  }

  std::string_view name_;
  const DelimitedOptions& options_;
  char line_break_;
  RowTable& table_;
  std::size_t expected_rows_;
  std::vector<std::string> header_;
  bool header_done_ = false;
  std::size_t header_line_ = 1;
  std::size_t id_index_ = 0;
  std::unordered_map<std::string, std::size_t> id_lines_;  // id to its line
  std::size_t row_count_ = 0;
  std::vector<TextSpan> cells_;
  std::size_t line_ = 1;
  std::size_t row_line_ = 1;
  std::string error_;
};

void on_cell(void* cell, std::size_t size, void* builder) {
  static_cast<TableBuilder*>(builder)->add_owned_cell(
      std::string_view(static_cast<const char*>(cell), size));
}

void on_row_end(int, void* builder) {
  static_cast<TableBuilder*>(builder)->end_row();
}

// Cells keep their spaces: a tab or a space is text like any other.
int no_space(unsigned char) { return 0; }

// Only the '\n' that parse_delimited puts at the end of each row ends it; a
// carriage return is text like any other (libcsv's default ends a row there).
int ends_row(unsigned char c) { return c == '\n' ? 1 : 0; }

// Parses `bytes` in pieces, growing libcsv's buffer geometrically; returns
// how many bytes were accepted, all of them unless a cell is malformed.
std::size_t feed(csv_parser* parser, std::string_view bytes,
                 TableBuilder& builder) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    csv_set_blk_size(parser, std::max(CSV_PIECE, csv_get_buffer_size(parser)));
    const std::size_t piece = std::min(CSV_PIECE, bytes.size() - done);
    const std::size_t parsed = csv_parse(parser, bytes.data() + done, piece,
                                         on_cell, on_row_end, &builder);
    done += parsed;
    if (parsed < piece) break;
  }
  return done;
}

struct CsvParserDeleter {
  void operator()(csv_parser* parser) const {
    csv_free(parser);
    delete parser;
  }
};

// Parses the text at [text_offset, text_offset + size) of `buffer` into a table
// that adopts the buffer.
std::expected<RowTable, std::string> table_of(std::string_view name,
                                              std::string buffer,
                                              std::size_t text_offset,
                                              std::size_t size,
                                              const DelimitedOptions& options) {
  const std::string_view whole =
      std::string_view(buffer).substr(text_offset, size);
  // A file with carriage returns and no line feed at all uses CR-only line
  // ends; anywhere else a CR ends a line only as part of CRLF, and is text
  // of its cell otherwise.
  const char line_break = whole.find('\n') == std::string_view::npos &&
                                  whole.find('\r') != std::string_view::npos
                              ? '\r'
                              : '\n';
  // A row per line, but for the header; a few quoted line breaks only make
  // the guess a little large.
  const auto breaks = static_cast<std::size_t>(
      std::count(whole.begin(), whole.end(), line_break));
  // The parser reads the table's own text while cells are appended to it, so
  // the buffer must never move: an unescaped cell is no longer than its
  // quoted form, and a row number has at most the digits of the line count.
  const bool quoted = whole.find('"') != std::string_view::npos;
  buffer.reserve(buffer.size() + (quoted ? size : 0) +
                 (breaks + 1) * std::to_string(breaks + 1).size());
  RowTable table(std::move(buffer));
  const std::string_view text = table.text().substr(text_offset, size);
  TableBuilder builder(name, options, line_break, table, breaks);
  std::unique_ptr<csv_parser, CsvParserDeleter> parser(new csv_parser);
  if (csv_init(parser.get(), CSV_STRICT | CSV_STRICT_FINI) != 0) {
    return std::unexpected(std::string(name) + ": cannot start the parser");
  }
  csv_set_delim(parser.get(), static_cast<unsigned char>(options.delimiter));
  csv_set_space_func(parser.get(), no_space);
  csv_set_term_func(parser.get(), ends_row);

  std::size_t line = 1;
  std::size_t start = 0;
  // Strict mode admits a quote only inside a quoted cell, where each one
  // opens, closes or doubles; an odd count so far means a cell is still open.
  bool in_quoted_cell = false;
  while (start < text.size() && !builder.failed()) {
    const std::size_t end =
        std::min(line_end(text, start, line_break) + 1, text.size());
    const std::string_view whole_line = text.substr(start, end - start);
    std::string_view content = whole_line;
    if (content.ends_with(line_break)) {
      content.remove_suffix(1);
      if (line_break == '\n' && content.ends_with('\r')) {
        content.remove_suffix(1);
      }
    }
    builder.set_line(line);

    // Most lines hold no quote: for them libcsv would give exactly the text
    // between the delimiters, so split directly. Everything else, and every
    // line of a quoted cell that spans lines, goes through libcsv.
    const bool plain =
        !in_quoted_cell &&
        std::memchr(content.data(), '"', content.size()) == nullptr;
    if (plain) {
      if (!content.empty()) {
        builder.set_row_line(line);
        std::size_t cell_start = 0;
        while (true) {
          const void* delimiter =
              std::memchr(content.data() + cell_start, options.delimiter,
                          content.size() - cell_start);
          const std::size_t cell_end =
              delimiter == nullptr
                  ? content.size()
                  : static_cast<std::size_t>(
                        static_cast<const char*>(delimiter) - content.data());
          builder.add_cell(content.substr(cell_start, cell_end - cell_start));
          if (delimiter == nullptr) break;
          cell_start = cell_end + 1;
        }
        builder.end_row();
      }
    } else {
      if (!in_quoted_cell) builder.set_row_line(line);
      const auto quotes = std::count(content.begin(), content.end(), '"');
      in_quoted_cell = in_quoted_cell != (quotes % 2 == 1);
      // A line break inside a quoted cell is the cell's text, byte for byte;
      // one that ends the row reaches libcsv as the '\n' that alone ends it.
      const std::string_view fed = in_quoted_cell ? whole_line : content;
      const std::size_t parsed = feed(parser.get(), fed, builder);
      if (parsed == fed.size() && !in_quoted_cell) {
        feed(parser.get(), "\n", builder);
      }
      if (parsed < fed.size() && !builder.failed()) {
        const std::size_t offset = start + parsed;
        builder.fail_at(text, offset,
                        csv_error(parser.get()) == CSV_EPARSE
                            ? (text[offset] == '"'
                                   ? "a quote inside a cell that is not quoted"
                                   : "text after the closing quote of a cell")
                            : csv_strerror(csv_error(parser.get())));
      }
    }
    start = end;
    ++line;
  }
  if (!builder.failed() &&
      csv_fini(parser.get(), on_cell, on_row_end, &builder) != 0) {
    builder.fail(builder.row_line(),
                 "a quoted cell of the row starting here is not closed by the "
                 "end of the file");
  }
  if (auto finished = builder.finish(); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return table;
}

}  // namespace

char detect_delimiter(std::string_view text) {
  std::size_t commas = 0;
  std::size_t semicolons = 0;
  std::size_t tabs = 0;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n') break;
    commas += c == ',';
    semicolons += c == ';';
    tabs += c == '\t';
  }
  if (semicolons > commas && semicolons >= tabs) return ';';
  if (tabs > commas && tabs > semicolons) return '\t';
  return ',';
}

std::string delimiter_name(char delimiter) {
  if (delimiter == '\t') return "tab";
  return std::string("'") + delimiter + "'";
}

std::expected<RowTable, std::string> read_delimited_table(
    InputText input, const DelimitedOptions& options) {
  const std::string name = input.name();
  const std::size_t offset = input.text_offset();
  const std::size_t size = input.text().size();
  return table_of(name, std::move(input).take_buffer(), offset, size, options);
}

std::expected<std::vector<IngestRow>, std::string> parse_delimited(
    std::string_view name, std::string_view text,
    const DelimitedOptions& options) {
  auto table = table_of(name, std::string(text), 0, text.size(), options);
  if (!table) return std::unexpected(std::move(table.error()));
  return rows_of(*table);
}

}  // namespace service::tools
