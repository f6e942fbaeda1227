/*
 * Turns a record's fields, lists of texts and lists of ids into strings and back, each encoder
 * paired with a decoder that must change with it. Packed fields and id orders are built from the
 * same varints, seven bits a byte with the lowest first, while text lists are JSON. The decoders
 * move one position through the input, check it before each read, and report truncated input or
 * bytes left after the last value as failure. Nothing is shared between calls.
 */
#include "sync/recipient_store/codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "sync/json_string.hpp"

namespace service::sync::recipient_store::detail {
namespace {

// Takes digits of either case; -1 marks any other character, so callers must test for it before
// combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The high bit of a byte says that another follows. 300 leaves 44 in its low seven bits and 2
// above them, so it is written as 0xAC 0x02; 0 still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// The varint at `at` in `bytes`, moving `at` past it.
std::optional<std::uint64_t> get_varint(std::string_view bytes,
                                        std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    // The tenth byte is read at shift 63. An eleventh would shift a 64-bit value by 70, which is
    // undefined, so a longer run is refused, as is input that ends in mid-value.
    if (at == bytes.size() || shift > 63) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// The pointers to the optional fields that pack_fields keeps, in order.
template <typename R>
auto optional_fields(R& record) {
  // This order is the blob's layout, which carries no field names: moving, adding or removing an
  // entry makes blobs already written read into the wrong fields. As a template it gives const
  // pointers for packing and mutable ones for unpacking, from one list.
  return std::array{&record.discord_username,    &record.discord_user_id,
                    &record.avatar_hash,         &record.avatar_gh_sha,
                    &record.shopify_profile_url, &record.purpose,
                    &record.purpose_color,       &record.vision_rx_od,
                    &record.vision_rx_os};
}

}  // namespace

std::string pack_fields(const Recipient& record) {
  std::string out;
  // Only an estimate to spare reallocations: two bytes for each length, and 16 for the single-byte
  // markers and counts. Longer lengths just make the string grow.
  std::size_t size = 16;
  for (const auto* field : optional_fields(record)) {
    if (*field) size += (*field)->size() + 2;
  }
  for (const auto* list :
       {&record.product_names, &record.product_shopify_urls}) {
    for (const std::string& item : *list) size += item.size() + 2;
  }
  out.reserve(size);
  for (const auto* field : optional_fields(record)) {
    if (!*field) {
      out += '\0';
      continue;
    }
    // Adding 1 keeps an empty text apart from an absent one: empty is written as 1, "ab" as 3, and
    // 0 is left for absent.
    put_varint(out, (*field)->size() + 1);
    out += **field;
  }
  for (const auto* list :
       {&record.product_names, &record.product_shopify_urls}) {
    put_varint(out, list->size());
    for (const std::string& item : *list) {
      put_varint(out, item.size());
      out += item;
    }
  }
  return out;
}

// Fields are assigned as they are read, so after a false return the record may be partly
// overwritten and should not be used.
bool unpack_fields(std::string_view bytes, Recipient& record) {
  std::size_t at = 0;
  const auto text = [&](std::uint64_t size) -> std::optional<std::string_view> {
    // Compares with what remains instead of adding size to the position, since a huge damaged size
    // could wrap the sum; the position never exceeds the length, so the subtraction cannot.
    if (size > bytes.size() - at) return std::nullopt;
    const std::string_view found = bytes.substr(at, size);
    at += size;
    return found;
  };
  for (auto* field : optional_fields(record)) {
    const auto size = get_varint(bytes, at);
    if (!size) return false;
    if (*size == 0) {
      field->reset();
      continue;
    }
    const auto found = text(*size - 1);
    if (!found) return false;
    field->emplace(*found);
  }
  for (auto* list : {&record.product_names, &record.product_shopify_urls}) {
    const auto count = get_varint(bytes, at);
    // Each item takes a byte at least, so a count past the bytes is damage.
    if (!count || *count > bytes.size() - at) return false;
    list->clear();
    list->reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      const auto size = get_varint(bytes, at);
      const auto found = size ? text(*size) : std::nullopt;
      if (!found) return false;
      list->emplace_back(*found);
    }
  }
  // Leftover bytes mean the blob does not match this layout, even though each field could be read.
  return at == bytes.size();
}

std::string encode_list(std::span<const std::string> items) {
  std::string out = "[";
  for (const std::string& item : items) {
    // Until the first item is in, the string holds just the bracket, so a longer one needs a
    // comma.
    if (out.size() > 1) out += ',';
    append_json_string(out, item);
  }
  out += ']';
  return out;
}

std::optional<std::vector<std::string>> decode_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t at = 0;
  const auto next = [&]() -> int {
    // Going through unsigned char keeps a 0xFF byte at 255, distinct from the -1 that marks the
    // end.
    return at < text.size() ? static_cast<unsigned char>(text[at++]) : -1;
  };
  if (next() != '[') return std::nullopt;
  // The empty array is settled here because the loop below demands a quote first, which also
  // refuses a comma right before the closing bracket.
  if (at < text.size() && text[at] == ']') {
    ++at;
    return at == text.size() ? std::optional(std::move(items)) : std::nullopt;
  }
  for (;;) {
    if (next() != '"') return std::nullopt;
    std::string& item = items.emplace_back();
    for (;;) {
      // Plain bytes up to the next quote or backslash go in at once: most
      // items have no escape at all.
      std::size_t plain = at;
      while (plain < text.size() && text[plain] != '"' && text[plain] != '\\') {
        ++plain;
      }
      if (plain == text.size()) return std::nullopt;
      item.append(text.data() + at, plain - at);
      at = plain;
      const int c = next();
      if (c == '"') break;
      const int escaped = next();
      if (escaped == '"' || escaped == '\\') {
        item += static_cast<char>(escaped);
      } else if (escaped == 'u' && at + 4 <= text.size() &&
                 text.substr(at, 2) == "00") {
        const int high = hex_value(text[at + 2]);
        const int low = hex_value(text[at + 3]);
        if (high < 0 || low < 0) return std::nullopt;
        item += static_cast<char>(high * 16 + low);
        at += 4;
      } else {
        return std::nullopt;
      }
    }
    const int after = next();
    if (after == ']') break;
    if (after != ',') return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return items;
}

std::string encode_order(std::span<const std::int64_t> ids) {
  std::string out;
  out.reserve(ids.size() + 8);
  std::int64_t previous = 0;
  for (const std::int64_t id : ids) {
    // Wrapping arithmetic in unsigned: ids are positive, so no delta
    // overflows back in decode.
    const std::uint64_t delta =
        static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(previous);
    const auto signed_delta = static_cast<std::int64_t>(delta);
    // Zigzag folds the sign into the lowest bit, so small steps back stay as short as small steps
    // forward. Ids 5, 6, 4 give the differences 5, 1, -2, written as 10, 2, 3 in one byte each.
    std::uint64_t zigzag = (static_cast<std::uint64_t>(signed_delta) << 1) ^
                           static_cast<std::uint64_t>(signed_delta >> 63);
    while (zigzag >= 0x80) {
      out += static_cast<char>((zigzag & 0x7f) | 0x80);
      zigzag >>= 7;
    }
    out += static_cast<char>(zigzag);
    previous = id;
  }
  return out;
}

std::optional<std::vector<std::int64_t>> decode_order(std::string_view bytes) {
  std::vector<std::int64_t> ids;
  // An id takes at least one byte, so the input's length is an upper bound on their number.
  ids.reserve(bytes.size());
  std::uint64_t previous = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint64_t zigzag = 0;
    for (int shift = 0;; shift += 7) {
      if (at == bytes.size() || shift > 63) return std::nullopt;
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      zigzag |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    // Undoes the zigzag: the low bit becomes a mask of all zeros or all ones. For 3 that is 1 with
    // every bit flipped, which is -2 in unsigned arithmetic, and adding it to 6 wraps round to 4.
    const std::uint64_t delta = (zigzag >> 1) ^ (~(zigzag & 1) + 1);
    previous += delta;
    ids.push_back(static_cast<std::int64_t>(previous));
  }
  return ids;
}

}  // namespace service::sync::recipient_store::detail
