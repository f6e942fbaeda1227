#include "delimited_table.hpp"

#include <csv.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>

#include "input_text.hpp"
#include "key_columns.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::IngestRow;

// libcsv grows its cell buffer by a fixed block, copying it each time where
// realloc cannot grow in place: a 4 MiB quoted cell took 72 s under ASan with
// its 128-byte default. Input is fed in pieces, and before each the block is
// made as large as the buffer, so the buffer doubles and copying stays linear.
constexpr std::size_t CSV_PIECE = std::size_t{64} << 10;

// Collects cells into rows: the first row is the header, every later one a
// data row keyed by the header's names. Stops at the first error.
class TableBuilder {
 public:
  TableBuilder(std::string_view name, const DelimitedOptions& options,
               char line_break)
      : name_(name), options_(options), line_break_(line_break) {}

  // The physical line being read, and the one the current row started on.
  void set_line(std::size_t line) { line_ = line; }
  void set_row_line(std::size_t line) { row_line_ = line; }
  [[nodiscard]] std::size_t row_line() const { return row_line_; }
  [[nodiscard]] bool failed() const { return !error_.empty(); }
  [[nodiscard]] std::string take_error() { return std::move(error_); }
  void reserve_rows(std::size_t count) { rows_.reserve(count); }

  // Cells of the current row. Views must stay valid until end_row(); libcsv
  // reuses its buffer, so its cells are kept as copies.
  void add_cell(std::string_view text) { cells_.push_back(text); }
  void add_owned_cell(std::string_view text) { owned_.emplace_back(text); }

  void end_row() {
    for (const std::string& cell : owned_) cells_.emplace_back(cell);
    if (!failed()) {
      if (header_done_) {
        add_data_row();
      } else {
        header_.assign(cells_.begin(), cells_.end());
        finish_header();
      }
    }
    cells_.clear();
    owned_.clear();
  }

  [[nodiscard]] std::expected<std::vector<IngestRow>, std::string> finish() {
    if (failed()) return std::unexpected(take_error());
    if (!header_done_) {
      return std::unexpected(std::string(name_) +
                             ":1: no header line naming the columns");
    }
    // After the whole file parsed, so that its own errors are named first.
    if (auto missing = missing_key_columns(header_)) {
      return std::unexpected(std::string(name_) + ":" +
                             std::to_string(header_line_) + ": " + *missing);
    }
    return std::move(rows_);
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
    IngestRow& row = rows_.emplace_back();
    row.row_id = options_.id_column ? std::string(cells_[id_index_])
                                    : std::to_string(rows_.size());
    if (cells_.size() < header_.size() || !fill_from_prototype(row)) {
      row.fields.clear();
      row.fields.reserve(cells_.size());
      for (std::size_t i = 0; i < cells_.size(); ++i) {
        row.fields.emplace(header_[i], cells_[i]);
      }
    }
  }

  // A full row starts as a copy of the prototype, which holds every column
  // with an empty cell: copying keeps the hashes, so no name is hashed again.
  // The copy's nodes come in the prototype's order; copying the same map the
  // same way always gives the same order, so checking the first copy does.
  bool fill_from_prototype(IngestRow& row) {
    row.fields = prototype_;
    std::size_t position = 0;
    for (auto& [column, cell] : row.fields) {
      const std::size_t index = prototype_order_[position++];
      if (!copy_order_checked_ && column != header_[index]) return false;
      cell.assign(cells_[index]);
    }
    copy_order_checked_ = true;
    return true;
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
    // Every row copies the prototype's buckets, so keep them few: a row is
    // walked far more often than looked up, and with each name's hash kept
    // a lookup passes a few names per bucket at the cost of one compare each.
    prototype_.max_load_factor(4.0F);
    prototype_.reserve(header_.size());
    for (const std::string& column : header_) prototype_.emplace(column, "");
    std::unordered_map<std::string_view, std::size_t> index_of;
    for (std::size_t i = 0; i < header_.size(); ++i) index_of[header_[i]] = i;
    for (const auto& [column, cell] : prototype_) {
      prototype_order_.push_back(index_of.at(column));
    }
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
  std::vector<std::string> header_;
  bool header_done_ = false;
  std::size_t header_line_ = 1;
  std::size_t id_index_ = 0;
  sync::github_ingest::CellMap prototype_;
  std::vector<std::size_t> prototype_order_;  // column of each prototype node
  bool copy_order_checked_ = false;
  std::vector<IngestRow> rows_;
  std::vector<std::string_view> cells_;
  std::vector<std::string> owned_;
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

}  // namespace

std::expected<std::vector<IngestRow>, std::string> parse_delimited(
    std::string_view name, std::string_view text,
    const DelimitedOptions& options) {
  // A file with carriage returns and no line feed at all uses CR-only line
  // ends; anywhere else a CR ends a line only as part of CRLF, and is text
  // of its cell otherwise.
  const char line_break = text.find('\n') == std::string_view::npos &&
                                  text.find('\r') != std::string_view::npos
                              ? '\r'
                              : '\n';
  TableBuilder builder(name, options, line_break);
  std::unique_ptr<csv_parser, CsvParserDeleter> parser(new csv_parser);
  if (csv_init(parser.get(), CSV_STRICT | CSV_STRICT_FINI) != 0) {
    return std::unexpected(std::string(name) + ": cannot start the parser");
  }
  csv_set_delim(parser.get(), static_cast<unsigned char>(options.delimiter));
  csv_set_space_func(parser.get(), no_space);
  csv_set_term_func(parser.get(), ends_row);

  // A row per line, but for the header; a few quoted line breaks only make
  // the guess a little large.
  builder.reserve_rows(static_cast<std::size_t>(
      std::count(text.begin(), text.end(), line_break)));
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
  return builder.finish();
}

}  // namespace service::tools
