/*
 * These tests follow ingest_recipients from the source to its outcome. It fetches the rows once
 * for the given pair, maps them to recipients and warnings, and compares the recipients with the
 * previous ones to list new, changed and removed keys; a source error ends it before any of that.
 * A scripted source checks which calls are made, and the in-memory source checks that the pair is
 * passed on in its order.
 */
#include "sync/github_ingest/ingest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/in_memory_row_source.hpp"
#include "support/render.hpp"
#include "support/rows.hpp"

namespace service::sync::github_ingest {
namespace {

// Answers every fetch with one scripted result and records what it was asked;
// every other operation fails, since the ingest must never call them.
class ScriptedSource final : public RowSource {
 public:
  // Taking the whole expected value lets a test script either rows or an error through one
  // constructor.
  explicit ScriptedSource(
      std::expected<std::vector<IngestRow>, SourceError> answer)
      : answer_(std::move(answer)) {}

  std::expected<std::vector<IngestRow>, SourceError> fetch_rows(
      std::string_view first, std::string_view second) override {
    calls.emplace_back(first, second);
    // The answer is returned as a copy, so a repeated fetch would get the same result and show
    // only in the list of calls.
    return answer_;
  }
  std::expected<std::optional<std::string>, SourceError> extra_operation_1(
      std::string_view, std::string_view) override {
    return unexpected_call();
  }
  std::expected<void, SourceError> extra_operation_2(
      std::string_view, std::string_view, std::string_view,
      std::string_view) override {
    return unexpected_call();
  }
  std::expected<std::vector<std::string>, SourceError> extra_operation_3(
      std::string_view, std::string_view) override {
    return unexpected_call();
  }
  std::expected<void, SourceError> extra_operation_4(
      std::string_view, std::string_view, std::string_view,
      std::string_view) override {
    return unexpected_call();
  }
  std::expected<std::string, SourceError> extra_operation_5(
      std::string_view, std::string_view) override {
    return unexpected_call();
  }

  std::vector<std::pair<std::string, std::string>> calls;

 private:
  // The call is recorded as well as refused, so a stray operation breaks the comparison of calls
  // even if its error were ignored.
  std::unexpected<SourceError> unexpected_call() {
    calls.emplace_back("unexpected", "call");
    return std::unexpected(SourceError{Transport{"not served"}});
  }

  std::expected<std::vector<IngestRow>, SourceError> answer_;
};

// The key "b" occurs twice and comes before "a", so the expected removal list {"a", "b"} shows
// that keys are sorted and listed once.
const std::vector<Recipient> PREVIOUS{
    {.source_row_id = "1", .recipient_key = "b"},
    {.source_row_id = "2", .recipient_key = "a"},
    {.source_row_id = "3", .recipient_key = "b"},
};

TEST(IngestRecipients, ReturnsTheSourceErrorUnchanged) {
  const SourceError errors[] = {Unauthorized{}, NotFound{},
                                Transport{"bad \"gateway\""}};
  for (const SourceError& error : errors) {
    SCOPED_TRACE(debug_text(error));
    ScriptedSource source{std::unexpected(error)};
    // The copy is compared with the constant after the call, to show that a failed ingest leaves
    // the previous recipients as they were.
    const std::vector<Recipient> previous = PREVIOUS;
    const auto result = ingest_recipients(source, {"p", "v"}, previous);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(previous, PREVIOUS);
    // Exactly one call is expected, so a failed fetch is not tried again.
    EXPECT_EQ(source.calls,
              (std::vector<std::pair<std::string, std::string>>{{"p", "v"}}));
  }
}

TEST(IngestRecipients, MapsAndComparesWhatTheSourceGave) {
  struct Case {
    const char* name;
    std::vector<IngestRow> rows;
    std::vector<Recipient> previous;
    std::size_t recipients;
    std::vector<std::string> warned_rows;
    RecipientChanges changes;
  };
  // A row without cells has no key and becomes a warning under its row id. In the last case the
  // recipients stay in row order, "z" before "a", while the list of new keys is sorted.
  const Case cases[] = {
      {"nothing at all", {}, {}, 0, {}, {}},
      {"no rows: every previous key removed",
       {},
       PREVIOUS,
       0,
       {},
       {.removed_recipients = {"a", "b"}}},
      {"no usable rows",
       {IngestRow{.row_id = "x"}, IngestRow{.row_id = "y"}},
       PREVIOUS,
       0,
       {"x", "y"},
       {.removed_recipients = {"a", "b"}}},
      {"rows keep their order",
       {make_row("r1", {{"Title", "z"}}), IngestRow{.row_id = "x"},
        make_row("r2", {{"Title", "a"}})},
       {},
       2,
       {"x"},
       {.new_recipients = {"a", "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source{c.rows};
    const auto result = ingest_recipients(source, {"", ""}, c.previous);
    ASSERT_TRUE(result.has_value()) << "ingest: " << result.error();
    EXPECT_EQ(result->recipients, map_rows(c.rows).recipients);
    // The count is written out in the table because the line above compares with map_rows itself
    // and would also hold if both lost the same row.
    EXPECT_EQ(result->recipients.size(), c.recipients);
    std::vector<std::string> warned;
    for (const IngestWarning& w : result->warnings) warned.push_back(w.row_id);
    EXPECT_EQ(warned, c.warned_rows);
    EXPECT_EQ(result->changes, c.changes);
    EXPECT_EQ(source.calls,
              (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
  }
}

TEST(IngestRecipients, AsksTheSourceForTheKeyPairInItsOrder) {
  InMemoryRowSource source = with_rows(InMemoryRowSource{}, "p", "v",
                                       {make_row("r", {{"Title", "t"}})});
  const auto found = ingest_recipients(source, {"p", "v"}, {});
  ASSERT_TRUE(found.has_value()) << "ingest: " << found.error();
  EXPECT_EQ(found->changes.new_recipients, std::vector<std::string>{"t"});
  // The source knows only "p", "v", so the swapped pair must end in NotFound. If the ingest mixed
  // up the two strings, the first fetch would fail instead.
  const auto swapped = ingest_recipients(source, {"v", "p"}, {});
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error(), SourceError{NotFound{}});
}

}  // namespace
}  // namespace service::sync::github_ingest
