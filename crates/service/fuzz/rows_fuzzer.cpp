// Row mapping over arbitrary rows: every row gives exactly one recipient or
// one warning, in row order, and every recipient keeps the invariants of its
// record. The same rows as a table map to the same records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"

namespace {

namespace gi = service::sync::github_ingest;

const std::string* cell(const gi::IngestRow& row, std::string_view column) {
  const auto found = row.fields.find(column);
  return found == row.fields.end() ? nullptr : &found->second;
}

bool is_palette_color(std::string_view color) {
  if (color == gi::DEFAULT_PURPOSE_COLOR) return true;
  return std::ranges::any_of(gi::PURPOSE_COLOR_PALETTE,
                             [color](const gi::PurposeColorEntry& entry) {
                               return entry.color == color;
                             });
}

// A copied cell is the row's text byte for byte, or absent with the column.
void check_verbatim(const gi::IngestRow& row, std::string_view column,
                    const std::optional<std::string>& value) {
  const std::string* stored = cell(row, column);
  FUZZ_CHECK(value ==
             (stored != nullptr ? std::optional(*stored) : std::nullopt));
}

// A non-blank cell is the row's text untrimmed, and absent when blank.
void check_nonblank(const gi::IngestRow& row, std::string_view column,
                    const std::optional<std::string>& value) {
  const std::string* stored = cell(row, column);
  const bool kept = stored != nullptr && !gi::is_blank(*stored);
  FUZZ_CHECK(value == (kept ? std::optional(*stored) : std::nullopt));
}

// A list is the cell split at every ',', each part trimmed, the empty parts
// dropped; the invariants alone would pass a mapping that ignored the cell.
void check_list(const gi::IngestRow& row, std::string_view column,
                const std::vector<std::string>& parts) {
  std::vector<std::string> expected;
  if (const std::string* stored = cell(row, column)) {
    std::string_view rest = *stored;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view part = gi::trim(rest.substr(0, comma));
      if (!part.empty()) expected.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const std::string& part : parts) {
    FUZZ_CHECK(!part.empty());
    FUZZ_CHECK(gi::trim(part) == part);
  }
  FUZZ_CHECK(parts == expected);
}

void check_recipient(const gi::IngestRow& row, const gi::Recipient& mapped) {
  FUZZ_CHECK(mapped.source_row_id == row.row_id);
  FUZZ_CHECK(!mapped.recipient_key.empty());
  check_verbatim(row, gi::column::DISCORD_USERNAME, mapped.discord_username);
  check_verbatim(row, gi::column::DISCORD_USER_ID, mapped.discord_user_id);
  check_verbatim(row, gi::column::AVATAR_HASH, mapped.avatar_hash);
  check_verbatim(row, gi::column::AVATAR_GH_SHA, mapped.avatar_gh_sha);
  check_nonblank(row, gi::column::SHOPIFY_PROFILE_URL,
                 mapped.shopify_profile_url);
  check_nonblank(row, gi::column::PURPOSE, mapped.purpose);
  check_nonblank(row, gi::column::VISION_RX_OD, mapped.vision_rx_od);
  check_nonblank(row, gi::column::VISION_RX_OS, mapped.vision_rx_os);
  FUZZ_CHECK(mapped.purpose_color.has_value());
  FUZZ_CHECK(is_palette_color(*mapped.purpose_color));
  const std::string* color = cell(row, gi::column::PURPOSE_COLOR);
  FUZZ_CHECK(*mapped.purpose_color == (color != nullptr
                                           ? gi::purpose_color_hex(*color)
                                           : gi::DEFAULT_PURPOSE_COLOR));
  check_list(row, gi::column::PRODUCT_NAMES, mapped.product_names);
  check_list(row, gi::column::PRODUCT_SHOPIFY_URLS,
             mapped.product_shopify_urls);
}

// The rows as a table: columns in the order they first appear, texts of
// even position in the buffer the table adopts, the others appended later,
// and a text equal to an earlier one sharing its span.
gi::RowTable as_table(const std::vector<gi::IngestRow>& rows) {
  std::string input;
  std::size_t position = 0;
  for (const gi::IngestRow& row : rows) {
    if (position++ % 2 == 0) input += row.row_id;
    for (const auto& [name, text] : row.fields) {
      if (position++ % 2 == 0) input += text;
    }
  }
  gi::RowTable table(std::move(input));
  std::unordered_map<std::string_view, gi::TextSpan> placed;
  std::size_t in_input = 0;
  position = 0;
  auto place = [&](const std::string& text) {
    gi::TextSpan span{};
    if (position++ % 2 == 0) {
      span = {in_input, text.size()};
      in_input += text.size();
    } else if (const auto earlier = placed.find(text);
               earlier != placed.end()) {
      span = earlier->second;
    } else {
      span = table.append_text(text);
    }
    placed.emplace(text, span);
    return span;
  };
  for (const gi::IngestRow& row : rows) {
    FUZZ_CHECK(table.add_row(place(row.row_id)));
    for (const auto& [name, text] : row.fields) {
      std::optional<std::size_t> column = table.find_column(name);
      if (!column) {
        const auto added = table.add_column(name);
        FUZZ_CHECK(added.has_value());
        column = *added;
      }
      FUZZ_CHECK(table.add_cell(*column, place(text)));
    }
  }
  return table;
}

// The table gives what the rows give, record by record, whole and in
// consecutive ranges.
void check_table(const std::vector<gi::IngestRow>& rows,
                 const gi::MappedRows& mapped) {
  const gi::RowTable table = as_table(rows);
  FUZZ_CHECK(table.row_count() == rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    FUZZ_CHECK(table.row_id(r) == rows[r].row_id);
    FUZZ_CHECK(table.cells(r).size() == rows[r].fields.size());
    for (const auto& [name, text] : rows[r].fields) {
      FUZZ_CHECK(table.cell(r, *table.find_column(name)) == text);
    }
  }
  FUZZ_CHECK(gi::map_rows(table) == mapped);
  const std::size_t step = 1 + rows.size() % 3;
  gi::MappedRows joined;
  for (std::size_t first = 0; first < rows.size(); first += step) {
    gi::MappedRows part = gi::map_rows(table, first, step);
    std::ranges::move(part.recipients, std::back_inserter(joined.recipients));
    std::ranges::move(part.warnings, std::back_inserter(joined.warnings));
  }
  FUZZ_CHECK(joined == mapped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  service::fuzz::ByteReader in(std::span(data, size));
  const std::vector<gi::IngestRow> rows = service::fuzz::decode_rows(in);

  const gi::MappedRows mapped = gi::map_rows(rows);
  FUZZ_CHECK(mapped.recipients.size() + mapped.warnings.size() == rows.size());

  // Walk the rows in order: each one is the next warning or the next
  // recipient, and mapping it alone gives exactly that one result.
  std::size_t next_recipient = 0;
  std::size_t next_warning = 0;
  for (const gi::IngestRow& row : rows) {
    const gi::MappedRows alone = gi::map_rows(std::span(&row, 1));
    FUZZ_CHECK(alone.recipients.size() + alone.warnings.size() == 1);
    if (alone.recipients.empty()) {
      FUZZ_CHECK(next_warning < mapped.warnings.size());
      const gi::IngestWarning& warning = mapped.warnings[next_warning++];
      FUZZ_CHECK(warning == alone.warnings.front());
      FUZZ_CHECK(warning.row_id == row.row_id);
      FUZZ_CHECK(warning.message == gi::MISSING_KEY_MESSAGE);
    } else {
      FUZZ_CHECK(next_recipient < mapped.recipients.size());
      const gi::Recipient& recipient = mapped.recipients[next_recipient++];
      FUZZ_CHECK(recipient == alone.recipients.front());
      check_recipient(row, recipient);
    }
  }

  // The same rows again, and the overload that moves their texts out, give
  // the same result.
  FUZZ_CHECK(gi::map_rows(rows) == mapped);
  std::vector<gi::IngestRow> owned = rows;
  FUZZ_CHECK(gi::map_rows(std::move(owned)) == mapped);
  check_table(rows, mapped);
  return 0;
}
