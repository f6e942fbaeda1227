// Recipient lists for the store's tests, helper and benchmark, made from a
// number alone so that another process can tell what a run must have left:
// generation g holds `count` records whose fields follow g, with some
// records changed, dropped, reordered or repeated from one generation to
// the next. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::sync::recipient_store::testing {

using github_ingest::Recipient;

// A realistic record for item `item`, its watched fields following `stamp`.
[[nodiscard]] inline Recipient make_record(std::size_t item,
                                           std::uint64_t stamp) {
  const std::string n = std::to_string(item);
  return Recipient{
      .source_row_id = "PVTI_item" + n,
      .discord_username = "user" + n + "#" + std::to_string(stamp % 10000),
      .discord_user_id = std::to_string(100000000000000000ULL + item),
      .avatar_hash =
          "a1b2c3d4e5f60718293a4b5c6d7e8f9" + std::to_string(item % 10),
      .avatar_gh_sha = std::nullopt,
      .recipient_key = "login" + n,
      .shopify_profile_url = "https://shop.example.com/u/" + n,
      .purpose =
          item % 3 == 0 ? std::optional<std::string>("Glasses") : std::nullopt,
      .purpose_color =
          item % 3 == 0 ? std::optional<std::string>("#0e8a16") : std::nullopt,
      .vision_rx_od = "-1.25",
      .vision_rx_os = "-1.50",
      .product_names = {"Frame " + n, "Lens"},
      .product_shopify_urls = {"https://shop.example.com/p/" + n},
  };
}

// Generation `g` of `count` items: every 20th item (shifting with g) carries
// the stamp g, the others stamp 0, so about 5% change per generation; every
// 50th item is missing in odd generations; in generations divisible by 3 the
// first two records swap places.
[[nodiscard]] inline std::vector<Recipient> generation(std::uint64_t g,
                                                       std::size_t count) {
  std::vector<Recipient> records;
  records.reserve(count);
  for (std::size_t item = 0; item < count; ++item) {
    if (g % 2 == 1 && item % 50 == 7) continue;
    const bool stamped = (item + g) % 20 == 0;
    records.push_back(make_record(item, stamped ? g : 0));
  }
  if (g % 3 == 0 && records.size() >= 2) std::swap(records[0], records[1]);
  return records;
}

}  // namespace service::sync::recipient_store::testing
