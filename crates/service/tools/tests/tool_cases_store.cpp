// recipient-ingest's cases of the store on every command: the files a command
// writes never over the store, the files SQLite keeps beside it or another
// database, and every file it makes private. Rows of the one table
// tool_cases.cpp registers (see tool_case.hpp).
#include <string>
#include <utility>
#include <vector>

#include "tool_cases.hpp"

namespace service::tools::tool_test {
namespace {

// A file a command writes that would be the store, a file SQLite keeps
// beside it, or another SQLite database: refused, by what the path leads to
// and before anything is written, by every command.
const std::vector<Refusal> OVERWRITES = {
    {"history_output_that_is_the_store",
     {"history", "--store", "s.db", "--output", "s.db"},
     "recipient-ingest: --output s.db names the same file as --store s.db\n"},
    {"export_output_that_links_to_the_store",
     {"store", "export", "--store", "s.db", "--output", "link.db"},
     "recipient-ingest: --output link.db names the same file as --store "
     "s.db\n"},
    {"run_output_that_is_the_store_wal",
     {"--store", "s.db", "export.tsv", "--output", "s.db-wal"},
     "recipient-ingest: --output s.db-wal names the same file as the -wal "
     "file of --store s.db\n"},
    {"history_output_that_is_the_linked_store_shm",
     {"history", "--store", "link.db", "--output", "./s.db-shm"},
     "recipient-ingest: --output ./s.db-shm names the same file as the -shm "
     "file of --store link.db\n"},
    {"serve_journal_that_is_the_store_wal",
     {"serve", "--github", "octo-org/5", "--store", "s.db", "--journal",
      "s.db-wal", "--webhook-secret-file", "secret"},
     "recipient-ingest: --journal s.db-wal names the same file as the -wal "
     "file of --store s.db\n"},
    {"snapshot_over_a_store",
     {"--write-snapshot", "s.db", "export.tsv"},
     "recipient-ingest: --write-snapshot s.db is a SQLite database, which the "
     "tool never writes over\n"},
    // A WAL that a run left without a checkpoint holds its last commits.
    {"snapshot_over_a_wal_left_behind",
     {"--write-snapshot", "left.db-wal", "export.tsv"},
     "recipient-ingest: --write-snapshot left.db-wal is a SQLite WAL, which "
     "the tool never writes over\n"},
    {"export_output_over_another_database",
     {"store", "export", "--store", "s.db", "--output", "other.db"},
     "recipient-ingest: --output other.db is a SQLite database, which the "
     "tool never writes over\n"},
    // Written in place (a path under /proc), not replaced.
    {"output_in_place_over_a_database",
     {"export.tsv", "--output", "/proc/self/cwd/other.db"},
     "recipient-ingest: --output /proc/self/cwd/other.db is a SQLite "
     "database, which the tool never writes over\n"},
};

constexpr MakeRow ROWS[] = {
    // Every file the tool makes holds personal data: the owner's alone,
    // whatever
    // the umask; one that was there keeps its mode.
    [] -> ToolCase {
      return {
          .name = "new_files_are_private_and_old_ones_keep_their_mode",
          .files = {"examples/export.tsv"},
          .prepare = "echo old > old.json && chmod 640 old.json",
          .shell =
              R"(umask 022 && "$TOOL" --store s.db --init-store export.tsv --output out.json && "$TOOL" store export --store s.db --output snap.json && "$TOOL" history --store s.db --output old.json)",
          .status = 0,
          .modes = {{"s.db", "600"},
                    {"out.json", "600"},
                    {"snap.json", "600"},
                    {"old.json", "640"}}};
    },
};

}  // namespace

void add_store_cases(std::vector<ToolCase>& rows) {
  add_rows(rows, ROWS);
  for (const Refusal& row : OVERWRITES) {
    rows.push_back(refused(
        {.name = "refuses_",
         .files = {"examples/export.tsv"},
         .prepare =
             R"("$TOOL" --store s.db --init-store export.tsv --output /dev/null && ln -s s.db link.db && cp s.db other.db && printf '\x37\x7f\x06\x82 frames' > left.db-wal)",
         .absent = {"s.db-*", "*.json", "*.lock", "*.tmp-*", "*.deliveries*"},
         .keep = {"s.db", "other.db"}},
        row));
  }
}

}  // namespace service::tools::tool_test
