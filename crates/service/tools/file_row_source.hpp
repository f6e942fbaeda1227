// A row source over a table exported to a file: the key pair names the
// format ("tsv", "csv" or "jsonl") and the path ("-" for standard input).
//
// Each fetch reads the file anew and keeps nothing; a source serves one
// thread at a time when it reads standard input, any number otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input_text.hpp"
#include "sync/github_ingest/row_source.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::tools {

// An export is read-only and holds only rows: operations 2 to 6 fail with
// `unsupported_operation(FILE_SOURCE_NAME)`.
class FileRowSource final : public sync::github_ingest::FetchOnlyRowSource {
 public:
  // `id_column` names the column whose cell is a TSV or CSV row's id; without
  // it a row's id is its 1-based data-row number. A file of more than
  // `input_limit` bytes is refused.
  explicit FileRowSource(std::optional<std::string> id_column = std::nullopt,
                         std::size_t input_limit = default_input_limit());
  FileRowSource(FileRowSource&&) = default;
  FileRowSource& operator=(FileRowSource&&) = default;
  ~FileRowSource() override = default;

  // The rows of the file at `path` in `format`. NotFound when there is no
  // such file, Unauthorized when it may not be read, Transport with
  // "FILE:LINE[:COLUMN]: what is wrong" when reading or parsing fails (input
  // that is not UTF-8 included), "FILE: what is wrong" when it is too large
  // or memory runs out, or when the format is unknown.
  [[nodiscard]] std::expected<std::vector<sync::github_ingest::IngestRow>,
                              sync::github_ingest::SourceError>
  fetch_rows(std::string_view format, std::string_view path) override;

 private:
  std::optional<std::string> id_column_;
  std::size_t input_limit_;
};

// How a table file is read, beyond its format.
struct TableReading {
  std::optional<std::string> id_column{};          // whose cell is a row's id
  std::size_t input_limit{default_input_limit()};  // bytes at most
  // Between cells: TSV's tab, CSV's detected from its header line.
  std::optional<char> delimiter{};
  std::string encoding{};  // "" for UTF-8; else converted from it by ICU
};

// The table that a file row source's fetch reads, with the same errors: for
// callers that map the table instead of taking the rows.
[[nodiscard]] std::expected<sync::github_ingest::RowTable,
                            sync::github_ingest::SourceError>
read_row_table(std::string_view format, std::string_view path,
               const TableReading& reading);
[[nodiscard]] std::expected<sync::github_ingest::RowTable,
                            sync::github_ingest::SourceError>
read_row_table(std::string_view format, std::string_view path,
               const std::optional<std::string>& id_column,
               std::size_t input_limit = default_input_limit());

// The table's rows as `IngestRow`s: each row's id and present cells.
[[nodiscard]] std::vector<sync::github_ingest::IngestRow> rows_of(
    const sync::github_ingest::RowTable& table);

// How a file row source names itself in what it refuses.
inline constexpr std::string_view FILE_SOURCE_NAME = "a file row source";

}  // namespace service::tools
