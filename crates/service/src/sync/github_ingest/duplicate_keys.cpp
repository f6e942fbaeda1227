#include "sync/github_ingest/duplicate_keys.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace service::sync::github_ingest {

// (hash of key, index) for every record, sorted: records of one key are then
// neighbours in list order, found without a node per key. Runs of equal
// hashes are the only candidates, and are split by key.
std::vector<DuplicateKey> duplicate_keys(
    std::span<const Recipient> recipients) {
  std::vector<std::pair<std::size_t, std::size_t>> hashed;
  hashed.reserve(recipients.size());
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    hashed.emplace_back(hash(recipients[i].recipient_key), i);
  }
  std::sort(hashed.begin(), hashed.end());

  std::vector<DuplicateKey> duplicates;
  std::vector<std::size_t> group;
  for (std::size_t start = 0; start < hashed.size();) {
    std::size_t end = start + 1;
    while (end < hashed.size() && hashed[end].first == hashed[start].first) {
      ++end;
    }
    if (end - start > 1) {
      group.clear();
      for (std::size_t i = start; i < end; ++i) {
        group.push_back(hashed[i].second);
      }
      while (!group.empty()) {
        const std::string_view key = recipients[group.front()].recipient_key;
        DuplicateKey duplicate{.key = std::string(key)};
        std::erase_if(group, [&](std::size_t index) {
          if (recipients[index].recipient_key != key) return false;
          duplicate.row_ids.push_back(recipients[index].source_row_id);
          return true;
        });
        if (duplicate.row_ids.size() > 1) {
          duplicates.push_back(std::move(duplicate));
        }
      }
    }
    start = end;
  }
  std::sort(duplicates.begin(), duplicates.end(),
            [](const DuplicateKey& a, const DuplicateKey& b) {
              return a.key < b.key;
            });
  return duplicates;
}

}  // namespace service::sync::github_ingest
