/*
 * Checks that duplicate_keys returns the keys held by more than one record, sorted by key, each
 * with the row ids of its records in list order. A table of small lists pins the ordering and
 * exact matching, and a generated list checks the grouping at scale.
 */
#include "sync/github_ingest/duplicate_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace service::sync::github_ingest {
namespace {

Recipient record(std::string key, std::string row_id) {
  return {.source_row_id = std::move(row_id), .recipient_key = std::move(key)};
}

TEST(DuplicateKeys, ListKeysOfSeveralRecordsWithTheirRowsInOrder) {
  struct Case {
    const char* name;
    std::vector<Recipient> recipients;
    std::vector<DuplicateKey> duplicates;
  };
  // In the third case b sits in rows 1, 3 and 6 and a in rows 2 and 5, so a comes first although b
  // was seen first; B occurs once and is left out. An empty key is grouped like any other.
  const Case cases[] = {
      {"none", {record("a", "1"), record("b", "2")}, {}},
      {"empty list", {}, {}},
      {"rows in list order, keys in byte order",
       {record("b", "1"), record("a", "2"), record("b", "3"), record("B", "4"),
        record("a", "5"), record("b", "6")},
       {{"a", {"2", "5"}}, {"b", {"1", "3", "6"}}}},
      {"keys match exactly",
       {record("octocat", "1"), record("Octocat", "2"), record("", "3"),
        record("", "4")},
       {{"", {"3", "4"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(duplicate_keys(c.recipients), c.duplicates);
  }
}

// Many keys land in few hash runs only by chance; a large list with every
// tenth key repeated checks the grouping against a count.
TEST(DuplicateKeys, FindsEveryRepeatInALargeList) {
  std::vector<Recipient> recipients;
  for (int i = 0; i < 20'000; ++i) {
    recipients.push_back(record("key" + std::to_string(i), std::to_string(i)));
  }
  // The repeats follow all the first records, so "again" must be the second row id of its key.
  // Steps of 10 below 20,000 give the 2,000 duplicates expected below.
  for (int i = 0; i < 20'000; i += 10) {
    recipients.push_back(record("key" + std::to_string(i), "again"));
  }
  const std::vector<DuplicateKey> duplicates = duplicate_keys(recipients);
  ASSERT_EQ(duplicates.size(), 2'000u);
  EXPECT_TRUE(std::is_sorted(
      duplicates.begin(), duplicates.end(),
      [](const auto& a, const auto& b) { return a.key < b.key; }));
  for (const DuplicateKey& duplicate : duplicates) {
    // Stops the test on a wrong size, because the next line reads index 1.
    ASSERT_EQ(duplicate.row_ids.size(), 2u) << duplicate.key;
    EXPECT_EQ(duplicate.row_ids[1], "again");
  }
}

}  // namespace
}  // namespace service::sync::github_ingest
