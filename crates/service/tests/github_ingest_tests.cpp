// The two end-to-end scenarios of the recipient ingest, run through the
// in-memory row source, and the entry point that registers them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/in_memory_row_source.hpp"
#include "support/test_entry.hpp"
#include "sync/github_ingest.hpp"

namespace {

namespace ingest = service::sync::github_ingest;
using service::testing_support::TestDescriptor;

// The user follows the marker directly, so any separator has to be part of the marker. What comes
// after it ends up as the recipient key.
std::string profile_url(std::string_view user) {
  return "https://" + std::string(ingest::PROFILE_HOST_MARKER) +
         std::string(user);
}

// Holds the line of the function below through `__LINE__ + 1`, so nothing may come between the
// two, not even a comment, or the registered test points at the wrong line.
constexpr int MAPPING_SCENARIO_LINE = __LINE__ + 1;
void github_ingest_mapping_skips_invalid_rows_and_emits_warnings() {
  ingest::IngestRow good{.row_id = "good", .fields = {}};
  good.fields.emplace(ingest::column::GITHUB_PROFILE_URL,
                      profile_url("octocat"));
  good.fields.emplace(ingest::column::DISCORD_USERNAME, "octo");
  // Without a single cell there is no profile URL to take a key from, so this row must be skipped
  // with a warning instead of failing the ingest.
  ingest::IngestRow bad{.row_id = "bad", .fields = {}};

  std::vector<ingest::IngestRow> rows;
  rows.push_back(std::move(good));
  rows.push_back(std::move(bad));
  ingest::InMemoryRowSource source =
      with_rows(ingest::InMemoryRowSource{}, "p", "v", std::move(rows));
  // With nothing known before, each mapped recipient counts as new.
  const std::vector<ingest::Recipient> previous;
  // The same pair the rows were stored under above; the source is asked for the rows of this key.
  const ingest::SourceKeyPair key_pair{.first = "p", .second = "v"};

  const auto result = ingest::ingest_recipients(source, key_pair, previous);
  ASSERT_TRUE(result.has_value()) << "ingest: " << result.error();
  const ingest::IngestOutcome& outcome = *result;

  // Two rows went in: one has to come out as a recipient and the other as a warning, so no row is
  // lost silently.
  ASSERT_EQ(outcome.recipients.size(), 1U);
  ASSERT_EQ(outcome.warnings.size(), 1U);
  ASSERT_EQ(outcome.changes.new_recipients,
            std::vector<std::string>{"octocat"});
}

// Tied to the next line in the same way as the constant of the first scenario.
constexpr int CHANGE_SCENARIO_LINE = __LINE__ + 1;
void github_ingest_tests_computes_new_changed_and_removed_recipients() {
  ingest::IngestRow added{.row_id = "new-id", .fields = {}};
  added.fields.emplace(ingest::column::GITHUB_PROFILE_URL, profile_url("new"));
  added.fields.emplace(ingest::column::DISCORD_USERNAME, "new");
  // Its profile ends in "old", the key of the first previous recipient, so the two are matched by
  // key although the row ids differ. The username going from "v1" to "v2" and the new row id make
  // it changed.
  ingest::IngestRow changed{.row_id = "changed-id", .fields = {}};
  changed.fields.emplace(ingest::column::GITHUB_PROFILE_URL,
                         profile_url("old"));
  changed.fields.emplace(ingest::column::DISCORD_USERNAME, "v2");

  std::vector<ingest::Recipient> previous;
  previous.push_back({.source_row_id = "old-id",
                      .discord_username = "v1",
                      .recipient_key = "old"});
  // No row below has this key, which is what makes it removed.
  previous.push_back(
      {.source_row_id = "removed-id", .recipient_key = "removed"});

  std::vector<ingest::IngestRow> rows;
  rows.push_back(std::move(added));
  rows.push_back(std::move(changed));
  ingest::InMemoryRowSource source =
      with_rows(ingest::InMemoryRowSource{}, "p", "v", std::move(rows));
  const ingest::SourceKeyPair key_pair{.first = "p", .second = "v"};

  const auto result = ingest::ingest_recipients(source, key_pair, previous);
  ASSERT_TRUE(result.has_value()) << "ingest: " << result.error();
  // A reference into `result`, which lives until the end of the function.
  const ingest::RecipientChanges& changes = result->changes;

  // Each of the three lists holds exactly one key, so a recipient counted in two of them would
  // fail the scenario.
  ASSERT_EQ(changes.new_recipients, std::vector<std::string>{"new"});
  ASSERT_EQ(changes.changed_recipients, std::vector<std::string>{"old"});
  ASSERT_EQ(changes.removed_recipients, std::vector<std::string>{"removed"});
}

constexpr const char* SOURCE_PATH =
    "crates/service/tests/github_ingest_tests.cpp";

// The executable's tests, in the order they are registered.
constexpr std::array<TestDescriptor, 2> TESTS{{
    {"github_ingest_mapping_skips_invalid_rows_and_emits_warnings", SOURCE_PATH,
     MAPPING_SCENARIO_LINE,
     &service::testing_support::run_body<
         &github_ingest_mapping_skips_invalid_rows_and_emits_warnings>},
    {"github_ingest_tests_computes_new_changed_and_removed_recipients",
     SOURCE_PATH, CHANGE_SCENARIO_LINE,
     &service::testing_support::run_body<
         &github_ingest_tests_computes_new_changed_and_removed_recipients>},
}};

}  // namespace

int main(int argc, char** argv) {
  // The result of the run becomes the exit status, which is how a failing scenario reaches whoever
  // started the executable.
  return service::testing_support::run_tests(argc, argv, "github_ingest_tests",
                                             TESTS);
}
