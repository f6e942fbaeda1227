/*
 * These tests pin down the row source that other tests use in place of a remote table. with_rows
 * takes a source and hands back one that also holds a list under a pair of strings, so calls can
 * be nested; fetch_rows then answers with a copy of that list, or with NotFound for a pair that
 * was not stored.
 */
#include "support/in_memory_row_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/render.hpp"

namespace service::sync::github_ingest {
namespace {

// The rows are built anew for each call, so an expected value can't be altered through a fetched
// one. An empty cell and a row without cells are both included, as they must come back as they
// went in.
std::vector<IngestRow> two_rows() {
  IngestRow first{.row_id = "1"};
  first.fields.emplace("Title", "one");
  first.fields.emplace("Purpose", "");
  return {std::move(first), IngestRow{.row_id = "2"}};
}

TEST(InMemoryRowSource, AnswersOnlyForTheExactPair) {
  InMemoryRowSource source =
      with_rows(InMemoryRowSource{}, "p", "v", two_rows());
  const auto found = source.fetch_rows("p", "v");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, two_rows());

  // The pair must match in order, case and spacing. The last entry, "pv" with "", would be found
  // if the two strings were joined into one key.
  const std::pair<const char*, const char*> others[] = {
      {"v", "p"}, {"p", ""}, {"P", "v"}, {"", ""}, {"p ", "v"}, {"pv", ""}};
  for (const auto& [first, second] : others) {
    SCOPED_TRACE(std::string(first) + "|" + second);
    const auto missing = source.fetch_rows(first, second);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), SourceError{NotFound{}});
  }
}

TEST(InMemoryRowSource, EmptySourceFindsNothing) {
  InMemoryRowSource source;
  EXPECT_EQ(source.fetch_rows("", "").error(), SourceError{NotFound{}});
}

TEST(InMemoryRowSource, AnEmptyListIsFound) {
  InMemoryRowSource source = with_rows(InMemoryRowSource{}, "", "", {});
  const auto found = source.fetch_rows("", "");
  // A stored list without rows is a success, which keeps an empty table distinct from an unknown
  // one.
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

TEST(InMemoryRowSource, ALaterListReplacesTheEarlierAndChainsKeepOthers) {
  InMemoryRowSource source =
      with_rows(with_rows(with_rows(InMemoryRowSource{}, "p", "v", two_rows()),
                          "p", "v", {IngestRow{.row_id = "new"}}),
                "q", "w", two_rows());
  EXPECT_EQ(source.fetch_rows("p", "v").value(),
            std::vector<IngestRow>{IngestRow{.row_id = "new"}});
  EXPECT_EQ(source.fetch_rows("q", "w").value(), two_rows());
}

TEST(InMemoryRowSource, HandsOutCopies) {
  InMemoryRowSource source =
      with_rows(InMemoryRowSource{}, "p", "v", two_rows());
  auto first = source.fetch_rows("p", "v").value();
  first[0].fields["Title"] = "changed";
  first.pop_back();
  EXPECT_EQ(source.fetch_rows("p", "v").value(), two_rows());
}

TEST(InMemoryRowSource, OtherOperationsSucceedWithNothing) {
  InMemoryRowSource empty;
  InMemoryRowSource filled =
      with_rows(InMemoryRowSource{}, "a", "b", two_rows());
  // The answers are the same with and without stored rows, even for the pair "a", "b" that has
  // some.
  for (InMemoryRowSource* source : {&empty, &filled}) {
    EXPECT_EQ(
        source->extra_operation_1("a", "b"),
        (std::expected<std::optional<std::string>, SourceError>{std::nullopt}));
    EXPECT_TRUE(source->extra_operation_2("a", "b", "c", "d").has_value());
    EXPECT_EQ(source->extra_operation_3("", "").value(),
              std::vector<std::string>{});
    EXPECT_TRUE(source->extra_operation_4("", "", "", "").has_value());
    EXPECT_EQ(source->extra_operation_5("x", "y").value(), "");
  }
}

}  // namespace
}  // namespace service::sync::github_ingest
