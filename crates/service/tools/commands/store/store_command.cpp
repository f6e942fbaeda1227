/*
 * Declares `store` with its five subcommands and routes a parsed command line to the mode of the
 * one given. Each add_ function registers a subcommand, binds its arguments to a shared options
 * object and returns a Command whose settle reads that object after parsing. Import and copy have
 * a lock wait to convert and settle through with_wait_lock; export, backup and forget pass their
 * options on as parsed. add_store_command gathers the five Commands, and its own settle forwards
 * to the one CLI11 marked as parsed.
 */
#include "commands/store/store_command.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/option_values.hpp"

namespace service::tools {
namespace {

// --store (required) and --store-schema, alike in every store command but
// for what --store names.
void add_store(CLI::App& command, std::string& store, std::string& schema,
               const std::string& what, const std::string& type) {
  // CLI11 keeps references to `store` and `schema` until it parses, so both must outlive this
  // call; the callers pass fields of objects held by a shared_ptr.
  command.add_option("--store", store, what)->type_name(type)->required();
  command
      .add_option(
          "--store-schema", schema,
          "The schema of a PostgreSQL --store (default recipient_ingest)")
      ->type_name("NAME");
}

// `options` with --wait-lock's seconds from `text` when it was given.
template <typename Options>
std::expected<Options, CommandLineExit> with_wait_lock(
    const CLI::App& command, Options options, const std::string& text) {
  // Without the option the default wait in `options` stands and the empty text is never parsed.
  // `options` is a copy, so the shared object the caller holds is not altered.
  if (command.count("--wait-lock") > 0) {
    const auto seconds = wait_lock_seconds(text);
    // The error goes back in place of the options, so there is nothing to hand to a mode.
    if (!seconds) return std::unexpected(seconds.error());
    options.wait_lock = *seconds;
  }
  return options;
}

// The command whose options are what CLI11 filled in, nothing to check.
template <typename Options>
Command parsed_command(CLI::App* command, std::shared_ptr<Options> options,
                       std::function<int(const Options&)> mode) {
  // The captured shared_ptr keeps the object alive for CLI11 to write into. It is dereferenced
  // only when settle runs; copying the options here instead would freeze the defaults from before
  // parsing.
  const auto settle = [options]() -> std::expected<Options, CommandLineExit> {
    return *options;
  };
  return checked_command<Options>(command, settle, std::move(mode));
}

// `store import SNAPSHOT --store FILE [--wait-lock SECONDS]`.
Command add_import(CLI::App& store, StoreModes& modes) {
  // The wait is held as text beside the options because it still has to be converted and checked,
  // which happens in settle.
  struct Texts {
    StoreImportOptions options;
    std::string wait_lock;
  };
  auto texts = std::make_shared<Texts>();
  CLI::App* command = store.add_subcommand(
      "import", "Start a new store from a snapshot (its first run)");
  // A name without dashes makes this a positional argument. The empty type name keeps CLI11 from
  // printing a type next to SNAPSHOT in the help.
  command
      ->add_option("SNAPSHOT", texts->options.snapshot,
                   "A snapshot or document written by this tool, or a JSON "
                   "array of recipients")
      ->type_name("")
      ->required();
  add_store(*command, texts->options.store, texts->options.store_schema,
            "The store to create", "FILE");
  command
      ->add_option("--wait-lock", texts->wait_lock,
                   "Seconds to wait while another run writes the store")
      ->type_name("SECONDS");
  // Captured by value: `texts` shares ownership with this function and outlives it, and `command`
  // points at an App owned by its parent.
  const auto settle = [command, texts] {
    return with_wait_lock(*command, texts->options, texts->wait_lock);
  };
  // Only this member is moved out of `modes`. Each add_ function takes a different one, so the
  // shared reference can go through all five in turn.
  return checked_command<StoreImportOptions>(command, settle,
                                             std::move(modes.import));
}

// `store export --store FILE [--output FILE]`.
Command add_export(CLI::App& store, StoreModes& modes) {
  auto options = std::make_shared<StoreExportOptions>();
  CLI::App* command = store.add_subcommand(
      "export", "Write the current recipients as a snapshot document");
  add_store(*command, options->store, options->store_schema,
            "The recipients' store", "FILE");
  command
      ->add_option("--output", options->output,
                   "Where to write it (default: standard output)")
      ->type_name("FILE");
  // The member is called export_ because `export` is a C++ keyword.
  return parsed_command(command, options, std::move(modes.export_));
}

// `store backup --store FILE TARGET`.
Command add_backup(CLI::App& store, StoreModes& modes) {
  auto options = std::make_shared<StoreBackupOptions>();
  CLI::App* command = store.add_subcommand(
      "backup",
      "Copy the store to a new file, also while a server or a run writes it");
  add_store(*command, options->store, options->store_schema,
            "The recipients' store", "FILE");
  // Only the name is taken here. Parsing does not look at the file, so an existing target is not
  // noticed until the backup itself runs.
  command
      ->add_option("TARGET", options->target,
                   "The backup: a new file (an existing one is refused)")
      ->type_name("")
      ->required();
  return parsed_command(command, options, std::move(modes.backup));
}

// `store forget --store FILE KEY`.
Command add_forget(CLI::App& store, StoreModes& modes) {
  auto options = std::make_shared<StoreForgetOptions>();
  CLI::App* command = store.add_subcommand(
      "forget",
      "Remove every version, change and edit of one key from the store and "
      "its files (a current recipient must be removed by a run first)");
  add_store(*command, options->store, options->store_schema,
            "The recipients' store", "FILE");
  // The key is passed on exactly as typed; forget_key later resolves it to the key it acts on.
  command
      ->add_option("KEY", options->key,
                   "The recipient key (found in another case too)")
      ->type_name("")
      ->required();
  return parsed_command(command, options, std::move(modes.forget));
}

// `store copy --from STORE --store STORE [--wait-lock SECONDS]`.
Command add_copy(CLI::App& store, StoreModes& modes) {
  struct Texts {
    StoreCopyOptions options;
    std::string wait_lock;
  };
  auto texts = std::make_shared<Texts>();
  CLI::App* command = store.add_subcommand(
      "copy",
      "Copy a store whole (runs, versions, changes, edits, item times) into "
      "a new one, between a file and PostgreSQL either way");
  // The source has its own address and schema fields, apart from the target's --store and
  // --store-schema, so the two sides can name different schemas.
  command
      ->add_option("--from", texts->options.from,
                   "The store to copy: a file or a PostgreSQL address")
      ->type_name("STORE")
      ->required();
  command
      ->add_option("--from-schema", texts->options.from_schema,
                   "The schema of a PostgreSQL --from (default "
                   "recipient_ingest)")
      ->type_name("NAME");
  add_store(*command, texts->options.store, texts->options.store_schema,
            "The new store: a file or a PostgreSQL address", "STORE");
  // The wait concerns the store being written; --from has no such option.
  command
      ->add_option("--wait-lock", texts->wait_lock,
                   "Seconds to wait while another run writes the new store")
      ->type_name("SECONDS");
  const auto settle = [command, texts] {
    return with_wait_lock(*command, texts->options, texts->wait_lock);
  };
  return checked_command<StoreCopyOptions>(command, settle,
                                           std::move(modes.copy));
}

}  // namespace

// `modes` is taken by value because the add_ functions empty it member by member. Their calls
// stand in a braced list, which C++ evaluates left to right, so the registration order is certain.
Command add_store_command(CLI::App& app, StoreModes modes) {
  CLI::App* store = app.add_subcommand(
      "store",
      "The recipients' store: start one from a snapshot, write its "
      "current recipients as one, back it up, copy it between engines, or "
      "forget a person.");
  // Exactly one subcommand is needed; a bare `store` already fails while CLI11 parses.
  store->require_subcommand(1);
  // The store's commands, one line each; their help lists them in this
  // order.
  const std::vector<Command> commands = {
      add_import(*store, modes), add_export(*store, modes),
      add_backup(*store, modes), add_forget(*store, modes),
      add_copy(*store, modes),
  };
  // The vector is local, so the lambda keeps its own copy; a reference would dangle by the time
  // settle is called.
  return {store, [commands]() -> std::expected<Mode, CommandLineExit> {
            for (const Command& command : commands) {
              // For `store forget KEY --store FILE`, import, export and backup are passed over as
              // not parsed, and the settle of the fourth entry supplies the result.
              if (command.app->parsed()) return command.settle();
            }
            // CLI11 requires one of them.
            return std::unexpected(usage_error("store takes a command"));
          }};
}

}  // namespace service::tools
