/*
 * Builds repeatable synthetic input for benchmarks: raw rows with a planned share of messy ones,
 * the same rows packed into a table over one text buffer, and an earlier state of a recipient list
 * to compare against. A single seeded random engine is passed by reference through the helpers, so
 * each draw depends on the ones before it, and adding or reordering a draw changes the data that
 * follows. A set of names already used keeps fresh names distinct within one call. The table is
 * built from finished rows and draws nothing.
 */
#include "workload.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "sync/github_ingest/mapping.hpp"
#include "sync/github_ingest/palette.hpp"

namespace service::sync::github_ingest::bench {
namespace {

constexpr std::string_view LOWER_ALNUM = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view DIGITS = "0123456789";

// The profile host written as people paste it.
constexpr std::array<std::string_view, 4> PROFILE_PREFIXES{
    "https://github.com/", "https://GitHub.com/", "https://www.github.com/",
    "HTTPS://GITHUB.COM/"};
// The palette's names, then two that fall back to the default colour.
constexpr std::array<std::string_view, PURPOSE_COLOR_PALETTE.size() + 2>
    COLOR_NAMES = [] {
      // The array's size has to count the names added after the palette. A slot left unfilled
      // stays an empty view and would be picked as a blank colour.
      std::array<std::string_view, PURPOSE_COLOR_PALETTE.size() + 2> names{};
      for (std::size_t i = 0; i < PURPOSE_COLOR_PALETTE.size(); ++i) {
        names[i] = PURPOSE_COLOR_PALETTE[i].name;
      }
      names[PURPOSE_COLOR_PALETTE.size()] = "grey";
      names[PURPOSE_COLOR_PALETTE.size() + 1] = "";
      return names;
    }();
// Picked evenly, so the last two entries leave about a third of the rows with a blank purpose.
constexpr std::array<std::string_view, 6> PURPOSES{
    "Daily wear", "Reading", "Screen work", "Sports ", "", "  "};
// Only ASCII letters and spaces, which is what the slug code in product_cell can turn into a URL.
constexpr std::array<std::string_view, 8> PRODUCTS{
    "Aviator Classic", "Round Metal",  "Blue Light Lens", "Wayfarer",
    "Clubmaster",      "Sport Shield", "Cat Eye",         "Reading Pair"};
constexpr std::array<std::string_view, 6> PRESCRIPTIONS{
    "-1.25", "-2.50 -0.75 x 180", "+0.75", "plano", "", " "};

// Holds the engine's state, so it is handed on by reference: a copy would replay the same draws as
// the original.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : engine_(seed) {}

  double uniform() {
    return std::uniform_real_distribution<double>(0, 1)(engine_);
  }

  bool chance(double probability) {
    return std::bernoulli_distribution(probability)(engine_);
  }

  // Both ends are included, and low must not exceed high. Callers indexing a list therefore pass
  // size - 1, which needs a list that is not empty.
  std::size_t between(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(engine_);
  }

  template <typename List>
  std::string_view pick(const List& list) {
    return list[between(0, list.size() - 1)];
  }

  std::string text_of(std::string_view alphabet, std::size_t length) {
    std::string text(length, ' ');
    for (char& c : text) c = alphabet[between(0, alphabet.size() - 1)];
    return text;
  }

  // Upper-cases about a quarter of the letters.
  std::string mixed_case(std::string text) {
    for (char& c : text) {
      if (c >= 'a' && c <= 'z' && chance(0.25)) {
        c = static_cast<char>(c - ('a' - 'A'));
      }
    }
    return text;
  }

 private:
  std::mt19937_64 engine_;
};

// A lower-case user name not handed out before.
std::string fresh_name(Generator& gen, std::unordered_set<std::string>& taken) {
  while (true) {
    std::string name = gen.text_of(LOWER_ALNUM, gen.between(8, 24));
    // The range leaves out the first and last character, so a hyphen is never at either end. For
    // the shortest name, 8 characters, it falls on index 1 to 6.
    if (gen.chance(0.2)) name[gen.between(1, name.size() - 2)] = '-';
    if (taken.insert(name).second) return name;
  }
}

std::string profile_url(Generator& gen, std::string_view name) {
  std::string url(gen.pick(PROFILE_PREFIXES));
  url += gen.mixed_case(std::string(name));
  // The two slashes are drawn independently: about 11.6% of URLs end in one slash and 0.2% in two.
  if (gen.chance(0.1)) url += '/';
  if (gen.chance(0.02)) url += '/';
  return url;
}

// Joins the chosen products in the order given, repeats included, as names or as URLs. Called with
// the same picks for both, it gives two cells whose entries match by position.
std::string product_cell(std::span<const std::size_t> picks, bool urls) {
  std::string cell;
  for (const std::size_t pick : picks) {
    if (!cell.empty()) cell += urls ? "," : ", ";
    if (urls) {
      cell += "https://shop.example.com/products/";
      for (const char c : PRODUCTS[pick]) {
        // Setting bit 0x20 lower-cases an ASCII letter, and spaces become hyphens first: "Round
        // Metal" gives "round-metal".
        cell += c == ' ' ? '-' : static_cast<char>(c | 0x20);
      }
    } else {
      cell += PRODUCTS[pick];
    }
  }
  return cell;
}

// The caller decides the URL and title, which settle how the row is keyed; the other cells are
// drawn here. Blank values are still stored as cells, so each generated row has the same 16
// columns.
IngestRow make_row(Generator& gen, std::size_t index, std::string url,
                   std::string title) {
  // Starting from 100000000 keeps the ids the same width for any index below 900 million: index 7
  // gives "row100000007".
  IngestRow row{.row_id = "row" + std::to_string(100000000 + index)};
  CellMap& cells = row.fields;
  cells.reserve(16);
  cells.emplace(column::GITHUB_PROFILE_URL, std::move(url));
  cells.emplace(column::TITLE, std::move(title));
  cells.emplace(column::DISCORD_USERNAME,
                gen.chance(0.05)
                    ? std::string()
                    : gen.text_of(LOWER_ALNUM, gen.between(6, 14)));
  cells.emplace(column::DISCORD_USER_ID,
                gen.chance(0.05) ? std::string() : gen.text_of(DIGITS, 18));
  cells.emplace(column::AVATAR_HASH, gen.text_of(HEX, 32));
  cells.emplace(column::AVATAR_GH_SHA, gen.text_of(HEX, 32));
  cells.emplace(column::SHOPIFY_PROFILE_URL,
                gen.chance(0.2) ? std::string()
                                : "https://shop.example.com/account/" +
                                      gen.text_of(DIGITS, 8));
  cells.emplace(column::PURPOSE, gen.pick(PURPOSES));
  cells.emplace(column::PURPOSE_COLOR, gen.pick(COLOR_NAMES));
  cells.emplace(column::VISION_RX_OD, gen.pick(PRESCRIPTIONS));
  cells.emplace(column::VISION_RX_OS, gen.pick(PRESCRIPTIONS));
  // Picks are independent, so one row can name the same product twice.
  std::array<std::size_t, 4> picks{};
  const std::size_t product_count = gen.between(1, picks.size());
  for (std::size_t i = 0; i < product_count; ++i) {
    picks[i] = gen.between(0, PRODUCTS.size() - 1);
  }
  const std::span<const std::size_t> chosen(picks.data(), product_count);
  cells.emplace(column::PRODUCT_NAMES, product_cell(chosen, false));
  cells.emplace(column::PRODUCT_SHOPIFY_URLS, product_cell(chosen, true));
  // Columns the module never reads.
  cells.emplace("created_at", "2024-0" + std::to_string(gen.between(1, 9)) +
                                  "-1" + std::to_string(gen.between(0, 9)) +
                                  "T12:34:56Z");
  cells.emplace("Notes", gen.chance(0.7) ? std::string() : "call back later");
  cells.emplace("Email", gen.text_of(LOWER_ALNUM, 10) + "@example.com");
  return row;
}

}  // namespace

std::vector<IngestRow> generate_rows(std::size_t count, std::uint64_t seed) {
  Generator gen(seed);
  std::unordered_set<std::string> taken;
  taken.reserve(count);
  std::vector<std::string> names;  // of the rows keyed by URL, for repeats
  names.reserve(count);
  std::vector<IngestRow> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string url;
    std::string title = "Customer " + std::to_string(i);
    const double kind = gen.uniform();
    // The first rows may have no earlier name to repeat. A draw below 0.01 then falls through to
    // the next branch and gives an unkeyed row instead.
    if (kind < 0.01 && !names.empty()) {
      // The same person again, written differently.
      url = profile_url(gen, names[gen.between(0, names.size() - 1)]);
    } else if (kind < 0.03) {
      // Neither a profile URL nor a title to fall back on.
      if (gen.chance(0.5)) {
        url = "https://gitlab.com/" + fresh_name(gen, taken);
      } else {
        url = gen.chance(0.5) ? "" : "   ";
      }
      title = gen.chance(0.5) ? "" : " \t";
    } else if (kind < 0.04) {
      title = "  " + title + " ";  // keyed by its title
    } else {
      // Only these names are kept for repeats; the ones used in gitlab.com URLs are marked as
      // taken but never repeated.
      names.push_back(fresh_name(gen, taken));
      url = profile_url(gen, names.back());
      if (gen.chance(0.01)) url = " " + url + "\n";
    }
    rows.push_back(make_row(gen, i, std::move(url), std::move(title)));
  }
  return rows;
}

// Works in two passes that must agree byte for byte: the first writes the buffer, the second
// recomputes each offset from the same lengths and column order. Cells are found by offset and
// length, not by searching for separators, so a tab or line end inside a value, as some generated
// titles and URLs have, does no harm.
RowTable as_table(std::span<const IngestRow> rows) {
  std::vector<std::string> names;
  for (const IngestRow& row : rows) {
    for (const auto& [name, text] : row.fields) {
      // Columns keep the order in which they are first met, and that position is the index later
      // given to add_cell.
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
    }
  }
  std::string input;
  std::size_t cells = 0;
  for (const IngestRow& row : rows) {
    input += row.row_id;
    for (const std::string& name : names) {
      input += '\t';
      if (const auto found = row.fields.find(name); found != row.fields.end()) {
        input += found->second;
      }
    }
    input += '\n';
    cells += row.fields.size();
  }
  RowTable table(std::move(input));
  table.reserve(rows.size(), cells);
  for (const std::string& name : names) {
    if (!table.add_column(name)) std::abort();
  }
  // Walks the buffer as it was written, as a reader would.
  std::size_t offset = 0;
  for (const IngestRow& row : rows) {
    // The row comes before its cells, since add_cell takes no row. For a first row with the id
    // "row100000000", the row is {0, 12} and its first column's text starts at 13.
    if (!table.add_row({offset, row.row_id.size()})) std::abort();
    offset += row.row_id.size();
    for (std::size_t column = 0; column < names.size(); ++column) {
      ++offset;  // the tab
      const auto found = row.fields.find(names[column]);
      // A missing cell still had its tab written, so the offset has moved past it already. No cell
      // is added, whereas an empty value is added with length 0.
      if (found == row.fields.end()) continue;
      if (!table.add_cell(column, {offset, found->second.size()})) std::abort();
      offset += found->second.size();
    }
    ++offset;  // the line's end
  }
  return table;
}

// Returns one record for each current one, in the same order. About 5% get another key, 4.75% a
// change to one field, 4.75% a change to several, and the remaining 85.5% are plain copies.
std::vector<Recipient> generate_previous(std::span<const Recipient> current,
                                         std::uint64_t seed) {
  Generator gen(seed);
  std::unordered_set<std::string> taken;
  taken.reserve(current.size() * 2);
  for (const Recipient& recipient : current) {
    // With the current keys taken first, a replacement key can match neither a current recipient
    // nor another replacement.
    taken.insert(recipient.recipient_key);
  }
  std::vector<Recipient> previous;
  previous.reserve(current.size());
  for (const Recipient& recipient : current) {
    Recipient& record = previous.emplace_back(recipient);
    if (gen.chance(0.05)) {
      // The changed key counts twice in a comparison: the old key is missing from the current
      // list, and the current key is missing from the previous one.
      record.recipient_key = fresh_name(gen, taken);  // gone since
      continue;
    }
    const double change = gen.uniform();
    if (change < 0.05) {
      switch (gen.between(0, 2)) {
        case 0:
          record.source_row_id += "-old";
          break;
        case 1:
          record.discord_username = gen.text_of(LOWER_ALNUM, 9);
          break;
        default:
          record.discord_user_id.reset();
          break;
      }
    } else if (change < 0.10) {
      record.avatar_hash = gen.text_of(HEX, 32);
      record.purpose_color = std::string(purpose_color_hex("GREEN"));
      record.product_names.emplace_back("Old Frame");
    }
  }
  return previous;
}

}  // namespace service::sync::github_ingest::bench
