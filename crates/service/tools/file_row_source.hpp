// A row source over a table exported to a file: the key pair names the
// format ("tsv", "csv" or "jsonl") and the path ("-" for standard input).
//
// Each fetch reads the file anew and keeps nothing; a source serves one
// thread at a time when it reads standard input, any number otherwise.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/row_source.hpp"

namespace service::tools {

class FileRowSource final : public sync::github_ingest::RowSource {
 public:
  // `id_column` names the column whose cell is a TSV or CSV row's id; without
  // it a row's id is its 1-based data-row number.
  explicit FileRowSource(std::optional<std::string> id_column = std::nullopt);
  FileRowSource(FileRowSource&&) = default;
  FileRowSource& operator=(FileRowSource&&) = default;
  ~FileRowSource() override = default;

  // The rows of the file at `path` in `format`. NotFound when there is no
  // such file, Unauthorized when it may not be read, Transport with
  // "FILE:LINE[:COLUMN]: what is wrong" when reading or parsing fails (input
  // that is not UTF-8 included) or the format is unknown.
  [[nodiscard]] std::expected<std::vector<sync::github_ingest::IngestRow>,
                              sync::github_ingest::SourceError>
  fetch_rows(std::string_view format, std::string_view path) override;

  // An export is read-only and holds only rows: each of these fails with a
  // Transport error that says so.
  [[nodiscard]] std::expected<std::optional<std::string>,
                              sync::github_ingest::SourceError>
  extra_operation_1(std::string_view a, std::string_view b) override;
  [[nodiscard]] std::expected<void, sync::github_ingest::SourceError>
  extra_operation_2(std::string_view a, std::string_view b, std::string_view c,
                    std::string_view d) override;
  [[nodiscard]] std::expected<std::vector<std::string>,
                              sync::github_ingest::SourceError>
  extra_operation_3(std::string_view a, std::string_view b) override;
  [[nodiscard]] std::expected<void, sync::github_ingest::SourceError>
  extra_operation_4(std::string_view a, std::string_view b, std::string_view c,
                    std::string_view d) override;
  [[nodiscard]] std::expected<std::string, sync::github_ingest::SourceError>
  extra_operation_5(std::string_view a, std::string_view b) override;

 private:
  std::optional<std::string> id_column_;
};

// The message of every operation a file row source cannot serve.
inline constexpr std::string_view READ_ONLY_MESSAGE =
    "a file row source only reads the rows of an exported table";

}  // namespace service::tools
