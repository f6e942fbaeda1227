// `recipient-ingest store import SNAPSHOT --store FILE`, `store export
// --store FILE`, `store backup --store FILE TARGET`, `store forget --store
// FILE KEY` and `store copy --from STORE --store STORE`: the store's
// commands as CLI11 subcommands of `store`.
#pragma once

#include <functional>

#include "cli/command_line.hpp"
#include "commands/store/store_options.hpp"

namespace service::tools {

// What each of the store's commands does with its checked options.
struct StoreModes {
  std::function<int(const StoreImportOptions&)> import;
  std::function<int(const StoreExportOptions&)> export_;
  std::function<int(const StoreBackupOptions&)> backup;
  std::function<int(const StoreForgetOptions&)> forget;
  std::function<int(const StoreCopyOptions&)> copy;
};

// Adds `store` and its commands to `app`; its settle is that of the command
// given, which hands its options to its mode.
[[nodiscard]] Command add_store_command(CLI::App& app, StoreModes modes);

}  // namespace service::tools
