#include "main/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::tools {
namespace {

// The mode `args` settle on, with the options it was handed, as one line;
// or the usage error. Each mode only records what it is given, so that
// nothing named on the command line needs to exist.
std::string settled(const std::vector<const char*>& args) {
  std::vector<const char*> argv = {"recipient-ingest"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string seen;
  const Modes modes{
      .run =
          [&](const RunOptions& o) {
            seen =
                "run " + o.rows + " " + o.format + " " + o.github.value_or("");
            return 0;
          },
      .history =
          [&](const HistoryOptions& o) {
            seen = "history " + o.store + " " + o.key.value_or("") + " " +
                   o.field.value_or("") + " " +
                   (o.since_run ? std::to_string(*o.since_run) : "") + " " +
                   (o.limit ? std::to_string(*o.limit) : "");
            return 0;
          },
      .store = {.import =
                    [&](const StoreImportOptions& o) {
                      seen = "import " + o.snapshot + " " + o.store + " " +
                             std::to_string(o.wait_lock);
                      return 0;
                    },
                .export_ =
                    [&](const StoreExportOptions& o) {
                      seen = "export " + o.store + " " + o.output;
                      return 0;
                    },
                .backup =
                    [&](const StoreBackupOptions& o) {
                      seen = "backup " + o.store + " " + o.target;
                      return 0;
                    },
                .forget =
                    [&](const StoreForgetOptions& o) {
                      seen = "forget " + o.store + " " + o.key;
                      return 0;
                    },
                .copy =
                    [&](const StoreCopyOptions& o) {
                      seen = "copy " + o.from + " " + o.store;
                      return 0;
                    }},
      .serve =
          [&](const ServeOptions& o) {
            seen =
                "serve " + o.github + " " + std::to_string(o.reconcile.count());
            for (const std::string& host : o.admin_hosts) seen += " " + host;
            return 0;
          }};
  auto mode =
      parse_command_line(static_cast<int>(argv.size()), argv.data(), modes);
  if (!mode) return "exit " + std::to_string(mode.error().status);
  if ((*mode)() != 0) return "mode failed";
  return seen;
}

TEST(CommandLine, HandsEachCommandItsOwnOptions) {
  struct Case {
    std::vector<const char*> args;
    std::string settled;
  };
  const Case cases[] = {
      {{"rows.TSV"}, "run rows.TSV tsv "},
      {{"--github", "https://github.com/orgs/octo/projects/5/views/1"},
       "run   octo/5"},
      {{"history", "--store", "s.db", "ada"}, "history s.db ada   "},
      {{"history", "--store", "s.db", "ada", "--since", "2026-12-20", "--field",
        "purpose", "--since-run", "3", "--limit", "0"},
       "history s.db ada purpose 3 0"},
      {{"history", "--store", "s.db", "--since-run", "-1"}, "exit 2"},
      {{"history", "--store", "s.db", "--since-run", "9223372036854775808"},
       "exit 2"},
      {{"history", "--store", "s.db", "--limit", "5x"}, "exit 2"},
      {{"store", "import", "snap.json", "--store", "s.db", "--wait-lock",
        "2.5"},
       "import snap.json s.db 2.500000"},
      {{"store", "export", "--store", "s.db"}, "export s.db -"},
      {{"store", "backup", "--store", "s.db", "copy.db"},
       "backup s.db copy.db"},
      {{"store", "forget", "--store", "s.db", "Ada"}, "forget s.db Ada"},
      {{"store", "forget", "--store", "s.db"}, "exit 2"},
      {{"serve", "--github", "octo/5", "--store", "s.db",
        "--webhook-secret-file", "secret", "--reconcile", "90"},
       "serve octo/5 90"},
      // Repeatable, one name each: a second word is not taken for a host.
      {{"serve", "--github", "octo/5", "--store", "s.db",
        "--webhook-secret-file", "secret", "--admin-host", "a.example",
        "--admin-host", "b.example"},
       "serve octo/5 3600 a.example b.example"},
      {{"serve", "--github", "octo/5", "--store", "s.db",
        "--webhook-secret-file", "secret", "--admin-host", "a.example",
        "b.example"},
       "exit 2"},
      // A command is the first word only: later, a word is ROWS.
      {{"--format", "tsv", "history"}, "run history tsv "},
      {{"./store", "--format", "csv"}, "run ./store csv "},
      // One command a command line: a later command word is KEY, or one
      // argument too many.
      {{"history", "--store", "s.db", "store"}, "history s.db store   "},
      {{"history", "--store", "s.db", "ada", "store"}, "exit 2"},
      {{"store"}, "exit 2"},
      {{"history", "--version"}, "exit 2"},
      {{"--version"}, "exit 0"},
      // "--name=" with no value is refused before CLI11 takes the next word
      // for it, in a run and in every command.
      {{"--output=", "rows.tsv"}, "exit 2"},
      {{"store", "export", "--store", "s.db", "--output="}, "exit 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settled);
    EXPECT_EQ(settled(c.args), c.settled);
  }
}

}  // namespace
}  // namespace service::tools
