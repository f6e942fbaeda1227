// recipient-ingest's cases of the files it writes: the snapshot and the output
// replaced whole or not at all, never over what the run reads, their modes,
// owners and links, and one writer of a snapshot at a time. Rows of the one
// table tool_cases.cpp registers (see tool_case.hpp).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_cases.hpp"

namespace service::tools::tool_test {
namespace {

// A written file that is one the run reads or writes besides, by its name
// or through a link: refused before anything is written.
struct SameFileRow {
  std::string_view name;  // the test is recipient_ingest.<name>
  Texts args;
  std::string_view message;  // a pattern for the whole of standard error
  Texts keep;
};

// The output never overwrites what the run reads or the snapshot.
const std::vector<SameFileRow> OUTPUT_SAME_FILES = {
    {"output_that_is_the_snapshot_is_refused",
     {"--output", "snapshot.json", "--write-snapshot", "./snapshot.json",
      "export.tsv"},
     R"(^recipient-ingest: --output [^ ]+ names the same file as --write-snapshot ./snapshot.json\n$)",
     {"snapshot.json"}},
    {"output_that_is_the_snapshot_through_a_link_is_refused",
     {"--output", "link.json", "--write-snapshot", "snapshot.json",
      "export.tsv"},
     R"(^recipient-ingest: --output [^ ]+ names the same file as --write-snapshot snapshot.json\n$)",
     {"snapshot.json"}},
    {"output_that_is_the_rows_is_refused",
     {"--output", "./export.tsv", "export.tsv"},
     R"(^recipient-ingest: --output [^ ]+ names the same file as ROWS export.tsv\n$)",
     {"export.tsv"}},
    {"output_that_is_the_previous_is_refused",
     {"--output", "snapshot.json", "--previous", "snapshot.json", "export.tsv"},
     R"(^recipient-ingest: --output [^ ]+ names the same file as --previous snapshot.json\n$)",
     {"snapshot.json"}},
    {"output_that_is_the_new_snapshot_is_refused",
     {"--output", "new.json", "--write-snapshot", "./new.json", "export.tsv"},
     R"(^recipient-ingest: --output [^ ]+ names the same file as --write-snapshot ./new.json\n$)",
     {"export.tsv"}},
};

// The snapshot must not replace the export either, nor an earlier export
// given as --previous.
const std::vector<SameFileRow> SNAPSHOT_SAME_FILES = {
    {"snapshot_that_is_the_rows_is_refused",
     {"--write-snapshot", "./export.tsv", "export.tsv"},
     R"(^recipient-ingest: --write-snapshot [^ ]+ names the same file as ROWS export.tsv\n$)",
     {"export.tsv", "old.tsv"}},
    {"snapshot_that_is_the_previous_export_is_refused",
     {"--previous", "old.tsv", "--write-snapshot", "./old.tsv", "export.tsv"},
     R"(^recipient-ingest: --write-snapshot [^ ]+ names the same file as --previous old.tsv\n$)",
     {"export.tsv", "old.tsv"}},
};

ToolCase same_file_case(const SameFileRow& row, Texts files,
                        std::string_view prepare, Texts absent) {
  return {.name = std::string(row.name),
          .files = std::move(files),
          .prepare = prepare,
          .args = row.args,
          .status = 2,
          .out = {is("")},
          .err = {like(row.message)},
          .absent = std::move(absent),
          .keep = row.keep};
}

constexpr MakeRow ROWS[] = {
    // A file-size limit makes the write fail halfway, as a full disk would, and
    // stops root as well as anyone. Only the soft limit is set ("N:"), which a
    // coverage build lifts at exit to write its counts
    // (coverage_exit_hook.cpp).
    [] -> ToolCase {
      return {
          .name = "failed_snapshot_write_keeps_the_old_snapshot",
          .files = {"examples/export.tsv", "examples/snapshot.json"},
          .prepare =
              R"("$TOOL" export.tsv --write-snapshot snap.json --output old.json)",
          .shell =
              R"(prlimit --fsize=1000: -- "$TOOL" --previous snapshot.json export.tsv --write-snapshot snap.json)",
          .status = 2,
          .err = {ends("snap.json: cannot write the snapshot: File too "
                       "large\n")},
          .same = {{"snap.json", "old.json"}},
          .absent = {"snap.json.tmp-*"},
          .needs = {"prlimit"}};
    },
    [] -> ToolCase {
      return {.name = "snapshot_folder_missing",
              .files = {"examples/export.tsv"},
              .args = {"export.tsv", "--write-snapshot", "missing/snap.json",
                       "--output", "out.json"},
              .status = 2,
              .out = {is("")},
              .err = {is("missing/snap.json: cannot create the lock file "
                         "beside it: "
                         "No such file or directory\n")},
              .absent = {"out.json"}};
    },
    // A control character in a written file's name is escaped, as in an
    // input's.
    [] -> ToolCase {
      return {
          .name = "control_character_in_a_written_name_is_escaped",
          .files = {"examples/export.tsv"},
          .args = {"export.tsv", "--write-snapshot", "no\tdir/s.json"},
          .status = 2,
          .out = {is("")},
          .err = {is("\"no\\tdir/s.json\": cannot create the lock file beside "
                     "it: No such file or directory\n")}};
    },
    [] -> ToolCase {
      return {
          .name = "failed_output_write_keeps_the_old_output",
          .files = {"examples/export.tsv", "examples/snapshot.json"},
          .prepare = R"("$TOOL" export.tsv --output out.json)",
          .shell =
              R"(prlimit --fsize=1000: -- "$TOOL" --previous snapshot.json export.tsv --output out.json)",
          .status = 2,
          .out = {is("")},
          .err = {is("out.json: cannot write: File too large\n")},
          .absent = {"out.json.tmp-*"},
          .keep = {"out.json"},
          .needs = {"prlimit"}};
    },
    // What a person means by these is the stream itself: a FIFO's reader gets
    // the document, and /dev/stdout appends where the shell says.
    [] -> ToolCase {
      return {
          .name = "output_fifo_is_written_in_place",
          .files = {"examples/export.tsv"},
          .prepare = R"("$TOOL" export.tsv --output expected.json)",
          .shell =
              R"(mkfifo fifo && { cat fifo > got.txt & } && "$TOOL" export.tsv --output fifo && wait && cp expected.json want.txt)",
          .status = 0,
          .same = {{"got.txt", "want.txt"}}};
    },
    [] -> ToolCase {
      return {
          .name = "output_dev_stdout_is_written_in_place",
          .files = {"examples/export.tsv"},
          .prepare = R"("$TOOL" export.tsv --output expected.json)",
          .shell =
              R"(echo kept > got.txt && "$TOOL" export.tsv --output /dev/stdout >> got.txt && echo kept > want.txt && cat expected.json >> want.txt)",
          .status = 0,
          .same = {{"got.txt", "want.txt"}}};
    },
    [] -> ToolCase {
      return {
          .name = "snapshot_keeps_its_mode_and_a_new_one_is_private",
          .files = {"examples/export.tsv", "examples/snapshot.json"},
          .prepare =
              R"(chmod 640 snapshot.json && "$TOOL" export.tsv --write-snapshot new.json --output /dev/null)",
          .args = {"--previous", "snapshot.json", "--write-snapshot",
                   "snapshot.json", "export.tsv", "--output", "out.json"},
          .status = 0,
          .same = {{"snapshot.json", "out.json"}},
          .modes = {{"snapshot.json", "640"}, {"new.json", "600"}}};
    },
    [] -> ToolCase {
      return {.name = "snapshot_keeps_its_owner_and_group",
              .files = {"examples/export.tsv", "examples/snapshot.json"},
              .prepare =
                  "chown nobody:nogroup snapshot.json && chmod 604 "
                  "snapshot.json",
              .args = {"--previous", "snapshot.json", "--write-snapshot",
                       "snapshot.json", "export.tsv", "--output", "out.json"},
              .status = 0,
              .same = {{"snapshot.json", "out.json"}},
              .modes = {{"snapshot.json", "604"}},
              .owners = {{"snapshot.json", "nobody:nogroup"}}};
    },
    // The link, relative to its own folder, stays a link (mode 777); the file
    // it
    // leads to is replaced in its own folder.
    [] -> ToolCase {
      return {.name = "snapshot_link_is_written_through",
              .files = {"examples/export.tsv", "examples/snapshot.json"},
              .prepare =
                  "mkdir real links && mv snapshot.json real/ && ln -s "
                  "../real/snapshot.json links/snap.json",
              .args = {"--previous", "links/snap.json", "--write-snapshot",
                       "links/snap.json", "export.tsv", "--output", "out.json"},
              .status = 0,
              .same = {{"real/snapshot.json", "out.json"}},
              .absent = {"real/snapshot.json.*", "links/snap.json.*"},
              .modes = {{"links/snap.json", "777"}}};
    },
    [] -> ToolCase {
      return {.name = "snapshot_that_is_no_regular_file_is_refused",
              .files = {"examples/export.tsv"},
              .prepare = "mkfifo snap.fifo",
              .args = {"export.tsv", "--write-snapshot", "snap.fifo",
                       "--output", "out.json"},
              .status = 2,
              .out = {is("")},
              .err = {is("snap.fifo: not a regular file; a snapshot must "
                         "be one\n")},
              .absent = {"out.json", "snap.fifo.*"},
              .present = {"snap.fifo"}};
    },
    // A named temporary file is left only by a run killed between naming it and
    // the rename (or on a file system without unnamed ones). Those of dead runs
    // go (no pid exceeds 4194304); a live run's (pid 1) and other files stay.
    [] -> ToolCase {
      return {.name = "stale_temporaries_of_dead_runs_are_removed",
              .files = {"examples/export.tsv"},
              .prepare =
                  "touch snap.json.tmp-4194305-abc123 "
                  "snap.json.tmp-1-abc123 "
                  "snap.json.tmp-notes",
              .args = {"export.tsv", "--write-snapshot", "snap.json",
                       "--output", "out.json"},
              .status = 0,
              .same = {{"snap.json", "out.json"}},
              .absent = {"snap.json.tmp-4194305-*"},
              .present = {"snap.json.tmp-1-abc123", "snap.json.tmp-notes"}};
    },
    // The tool starts while the lock is held and must wait for its release.
    [] -> ToolCase {
      return {
          .name = "snapshot_lock_is_waited_for",
          .files = {"examples/export.tsv"},
          .shell =
              R"(exec 9> snap.json.lock && flock 9 && { "$TOOL" export.tsv --wait-lock 60 --write-snapshot snap.json --output out.json & } && sleep 0.3 && flock -u 9 && wait $!)",
          .status = 0,
          .same = {{"snap.json", "out.json"}},
          .absent = {"snap.json.lock"},
          .needs = {"flock"}};
    },
};

}  // namespace

void add_files_cases(std::vector<ToolCase>& rows) {
  add_rows(rows, ROWS);
  // One writer of a snapshot at a time: a run that cannot take the lock in
  // --wait-lock seconds writes nothing.
  for (
      const auto& [name, shell] :
      {std::pair<std::string_view, std::string_view>{
           "snapshot_locked_by_another_run_wait_0",
           R"(flock snap.json.lock "$TOOL" export.tsv --wait-lock 0 --write-snapshot snap.json --output out.json)"},
       {"snapshot_locked_by_another_run_wait_0_2",
        R"(flock snap.json.lock "$TOOL" export.tsv --wait-lock 0.2 --write-snapshot snap.json --output out.json)"}}) {
    rows.push_back({.name = std::string(name),
                    .files = {"examples/export.tsv"},
                    .shell = shell,
                    .status = 2,
                    .out = {is("")},
                    .err = {is("snap.json is being written by another run\n")},
                    .absent = {"out.json", "snap.json", "snap.json.tmp-*"},
                    .needs = {"flock"}});
  }
  for (const SameFileRow& row : OUTPUT_SAME_FILES) {
    rows.push_back(same_file_case(
        row, {"examples/export.tsv", "examples/snapshot.json"},
        "ln -s snapshot.json link.json", {"new.json*", "*.tmp-*", "*.lock"}));
  }
  for (const SameFileRow& row : SNAPSHOT_SAME_FILES) {
    rows.push_back(same_file_case(row, {"examples/export.tsv"},
                                  "cp export.tsv old.tsv",
                                  {"*.tmp-*", "*.lock"}));
  }
}

}  // namespace service::tools::tool_test
