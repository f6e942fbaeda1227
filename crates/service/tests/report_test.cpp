#include "sync/github_ingest/report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace service::sync::github_ingest {
namespace {

std::string rendered(const IngestReport& report) {
  std::string document;
  render_report(report, [&](std::string_view bytes) { document += bytes; });
  return document;
}

// Each text as a warning's message, placed at every offset within a word so
// that both the short and the word-wise scans meet it, must come out as
// nlohmann's serializer writes it.
TEST(RenderReport, WritesEveryTextAsTheJsonSerializerDoes) {
  const std::vector<std::string> specials = {"\"",
                                             "\\",
                                             std::string(1, '\0'),
                                             "\x01",
                                             "\b",
                                             "\t",
                                             "\n",
                                             "\x0b",
                                             "\f",
                                             "\r",
                                             "\x1f",
                                             " ",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80"};
  for (const std::string& special : specials) {
    for (std::size_t before = 0; before < 17; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text =
            std::string(before, 'a') + special + std::string(after, 'z');
        SCOPED_TRACE(nlohmann::json(text).dump());
        IngestReport report;
        report.outcome.warnings.push_back({.row_id = "1", .message = text});
        const std::string document = rendered(report);
        const std::string expected =
            "{\"row_id\": \"1\", \"message\": " + nlohmann::json(text).dump() +
            "}";
        EXPECT_NE(document.find(expected), std::string::npos) << document;
      }
    }
  }
}

// A text of nothing but escapes grows sixfold: the writer must make room for
// that, also for a text larger than its chunk.
TEST(RenderReport, WritesDenseEscapesAsTheJsonSerializerDoes) {
  std::string every_byte;
  for (int byte = 0; byte < 0x80; ++byte) {
    every_byte += static_cast<char>(byte);
  }
  for (const std::string& text :
       {every_byte, std::string(300'000, '\x01') + "\"\\",
        std::string(2'000'000, '"')}) {
    SCOPED_TRACE(text.size());
    IngestReport report;
    report.outcome.warnings.push_back({.row_id = text, .message = "m"});
    const std::string expected =
        "{\"row_id\": " + nlohmann::json(text).dump() + ", \"message\": \"m\"}";
    EXPECT_NE(rendered(report).find(expected), std::string::npos);
  }
}

// The document does not depend on where the writer hands a chunk on, nor on
// a text much larger than a chunk.
TEST(RenderReport, WritesLargeDocumentsWhole) {
  IngestReport report;
  Recipient recipient{.source_row_id = "7", .recipient_key = "k"};
  recipient.purpose = std::string(3'000'000, 'p');
  report.outcome.recipients.assign(3, recipient);
  std::size_t pieces = 0;
  std::string document;
  render_report(report, [&](std::string_view bytes) {
    ++pieces;
    document += bytes;
  });
  EXPECT_GT(pieces, 1u);
  const auto parsed = nlohmann::json::parse(document);
  ASSERT_EQ(parsed["recipients"].size(), 3u);
  EXPECT_EQ(parsed["recipients"][2]["purpose"], *recipient.purpose);
}

// Every edit of a mapped field shows, watched or not; recipient_key is the
// match itself, and the watched fields are field_changes' own.
TEST(EditedFields, ShowsEveryUnwatchedDifferenceOfAKeyInBothRuns) {
  const auto record = [](std::string key, std::optional<std::string> purpose,
                         std::vector<std::string> products = {}) {
    return Recipient{.source_row_id = "1",
                     .recipient_key = std::move(key),
                     .purpose = std::move(purpose),
                     .product_names = std::move(products)};
  };
  struct Case {
    std::string name;
    std::vector<Recipient> previous;
    std::vector<Recipient> current;
    std::vector<std::string> edits;  // "key field"
  };
  const std::vector<Case> cases = {
      {"unchanged", {record("a", "x")}, {record("a", "x")}, {}},
      {"absent is not empty",
       {record("a", std::nullopt)},
       {record("a", "")},
       {"a purpose"}},
      {"a list compares whole",
       {record("a", "x", {"F", "L"})},
       {record("a", "x", {"L", "F"})},
       {"a product_names"}},
      {"only in one run", {record("gone", "x")}, {record("new", "y")}, {}},
      {"the last record of a key counts",
       {record("a", "x"), record("a", "y")},
       {record("a", "y")},
       {}},
      {"the last current record counts too",
       {record("a", "z")},
       {record("a", "x"), record("a", "z")},
       {}},
      {"and is the one compared",
       {record("a", "x")},
       {record("a", "x"), record("a", "z")},
       {"a purpose"}},
      {"sorted by key, then field",
       {record("b", "x", {"F"}), record("a", "x")},
       {record("b", "y", {}), record("a", "z")},
       {"a purpose", "b purpose", "b product_names"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> edits;
    for (const EditedField& edit : edited_fields(c.previous, c.current)) {
      edits.push_back(edit.key + " " + std::string(edit.field));
    }
    EXPECT_EQ(edits, c.edits);
  }
  Recipient watched = record("a", "x");
  watched.discord_username = "new name";
  EXPECT_TRUE(edited_fields({{record("a", "x")}}, {{watched}}).empty());
}

}  // namespace
}  // namespace service::sync::github_ingest
