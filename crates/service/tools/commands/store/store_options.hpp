// What `recipient-ingest store import`, `store export`, `store backup`,
// `store copy` and `store forget` are told on their command lines, checked.
#pragma once

#include <string>

namespace service::tools {

struct StoreImportOptions {
  std::string snapshot{};  // a snapshot, a document, or a JSON array
  std::string store{};     // the store to create
  std::string store_schema{"recipient_ingest"};  // of a PostgreSQL store
  double wait_lock{0};  // seconds to wait for its write lock
};

struct StoreExportOptions {
  std::string store{};                           // the recipients' store
  std::string store_schema{"recipient_ingest"};  // of a PostgreSQL store
  std::string output{"-"};                       // where the snapshot goes
};

struct StoreBackupOptions {
  std::string store{};                           // the recipients' store
  std::string store_schema{"recipient_ingest"};  // of a PostgreSQL store
  std::string target{};  // the new file the copy becomes
};

struct StoreCopyOptions {
  std::string from{};  // the store to copy, a file or a PostgreSQL address
  std::string from_schema{"recipient_ingest"};   // of a PostgreSQL --from
  std::string store{};                           // the new store
  std::string store_schema{"recipient_ingest"};  // of a PostgreSQL store
  double wait_lock{0};  // seconds to wait for the new store's write lock
};

struct StoreForgetOptions {
  std::string store{};                           // the recipients' store
  std::string store_schema{"recipient_ingest"};  // of a PostgreSQL store
  std::string key{};  // the key to forget, found in another case too
};

}  // namespace service::tools
