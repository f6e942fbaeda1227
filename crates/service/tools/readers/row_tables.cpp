#include "readers/row_tables.hpp"

#include <new>
#include <utility>

#include "readers/delimited_table.hpp"
#include "readers/json_lines.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;

ReadError broken(std::string message) {
  return {.failure = ReadFailure::Broken, .message = std::move(message)};
}

// A refusal when `text`, read from the file that messages call `name`,
// looks like the output of `gh project item-list --format json`, whose member
// names do not match the project's field names. Only the bytes already read
// are looked at: a pipe or a FIFO cannot be read twice.
std::optional<std::string> gh_item_list_refusal(std::string_view name,
                                                std::string_view text) {
  text = text.substr(0, 256);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto skip_space = [&] {
    while (!text.empty() && (text[0] == ' ' || text[0] == '\n' ||
                             text[0] == '\r' || text[0] == '\t')) {
      text.remove_prefix(1);
    }
  };
  skip_space();
  if (!text.starts_with('{')) return std::nullopt;
  text.remove_prefix(1);
  skip_space();
  if (!text.starts_with("\"items\"")) return std::nullopt;
  return "recipient-ingest: " + std::string(name) +
         " looks like the output of `gh project item-list --format json`, "
         "whose field names have their first letter lowered, so its columns "
         "do not match the project's; read the project itself with --github "
         "OWNER/NUMBER";
}

}  // namespace

std::expected<ingest::RowTable, ReadError> read_row_table(
    std::string_view format, std::string_view path,
    const TableReading& reading) {
  const bool delimited = format == "tsv" || format == "csv";
  if (!delimited && format != "jsonl") {
    return std::unexpected(broken("unknown row format \"" +
                                  std::string(format) +
                                  "\" (expected tsv, csv or jsonl)"));
  }
  // Numbered rows append their ids: room for them spares the table a copy
  // of the input (rows of the usual export run to 100 bytes and more).
  auto input = read_input(path, reading.input_limit,
                          delimited && !reading.id_column ? 0.125 : 0);
  if (!input) return std::unexpected(std::move(input.error()));
  if (!reading.encoding.empty()) {
    input = converted_to_utf8(*input, reading.encoding);
    if (!input) return std::unexpected(std::move(input.error()));
  }
  if (auto refusal = gh_item_list_refusal(input->name(), input->text())) {
    return std::unexpected(broken(std::move(*refusal)));
  }
  if (auto invalid = find_invalid_utf8(input->name(), input->text())) {
    return std::unexpected(broken(std::move(*invalid)));
  }
  const std::string name = input->name();
  try {
    std::expected<ingest::RowTable, std::string> table;
    if (delimited) {
      DelimitedOptions options{.delimiter = format == "tsv" ? '\t' : ',',
                               .id_column = reading.id_column};
      if (reading.delimiter) {
        options.delimiter = *reading.delimiter;
        options.delimiter_origin = "--delimiter";
      } else if (format == "csv") {
        options.delimiter = detect_delimiter(input->text());
        options.delimiter_origin = "the header line";
      }
      table = read_delimited_table(std::move(*input), options);
    } else {
      table = read_json_lines_table(std::move(*input));
    }
    if (!table) return std::unexpected(broken(std::move(table.error())));
    return std::move(*table);
  } catch (const std::bad_alloc&) {
    return std::unexpected(broken(name + ": out of memory holding the rows"));
  }
}

}  // namespace service::tools
