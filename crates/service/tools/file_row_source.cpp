#include "file_row_source.hpp"

#include <new>
#include <utility>

#include "delimited_table.hpp"
#include "input_text.hpp"
#include "json_lines.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::IngestRow;
using sync::github_ingest::NotFound;
using sync::github_ingest::SourceError;
using sync::github_ingest::Transport;
using sync::github_ingest::Unauthorized;

SourceError source_error(ReadError error) {
  switch (error.failure) {
    case ReadFailure::NotFound:
      return NotFound{};
    case ReadFailure::Unauthorized:
      return Unauthorized{};
    case ReadFailure::Broken:
      break;
  }
  return Transport{std::move(error.message)};
}

}  // namespace

FileRowSource::FileRowSource(std::optional<std::string> id_column,
                             std::size_t input_limit)
    : FetchOnlyRowSource(std::string(FILE_SOURCE_NAME)),
      id_column_(std::move(id_column)),
      input_limit_(input_limit) {}

std::expected<std::vector<IngestRow>, SourceError> FileRowSource::fetch_rows(
    std::string_view format, std::string_view path) {
  const bool delimited = format == "tsv" || format == "csv";
  if (!delimited && format != "jsonl") {
    return std::unexpected(Transport{"unknown row format \"" +
                                     std::string(format) +
                                     "\" (expected tsv, csv or jsonl)"});
  }
  auto input = read_input(path, input_limit_);
  if (!input) return std::unexpected(source_error(std::move(input.error())));
  const std::string_view text = input->text();
  if (auto invalid = find_invalid_utf8(input->name(), text)) {
    return std::unexpected(Transport{std::move(*invalid)});
  }
  try {
    auto rows =
        delimited ? parse_delimited(input->name(), text,
                                    {.delimiter = format == "tsv" ? '\t' : ',',
                                     .id_column = id_column_})
                  : parse_json_lines(input->name(), text, input->readable());
    if (!rows) return std::unexpected(Transport{std::move(rows.error())});
    return std::move(*rows);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        Transport{input->name() + ": out of memory holding the rows"});
  }
}

}  // namespace service::tools
