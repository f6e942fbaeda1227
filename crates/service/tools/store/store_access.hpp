// The tool's way into the recipients' store: opening it as a command asks,
// the waits and times the store takes, and what a run tells it about itself.
//
// Plain functions; a Store they open serves one thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "reports/ingest_report.hpp"
#include "sync/recipient_store.hpp"

namespace service::tools {

namespace recipient_store = sync::recipient_store;

// Opens the store at `path`, a file or a PostgreSQL address (its tables in
// `schema`); with `create`, a missing file or schema becomes a new store.
// Fails with the store's one-line message, which names the file or the
// address without its password; with `check`, also for a store whose pages
// are damaged, before anything is written to it.
[[nodiscard]] std::expected<recipient_store::Store, std::string> open_store(
    std::string_view path, std::string_view schema, bool create,
    bool read_only = false, bool check = true);

// Whether `path` names nothing yet (a store to make with --init-store): no
// file, or for a PostgreSQL address no such schema.
[[nodiscard]] bool store_is_missing(std::string_view path,
                                    std::string_view schema);

// `path` as messages show it: a PostgreSQL address without its password.
[[nodiscard]] std::string shown_store(std::string_view path);

// Fails, with a message naming the store, when its folder is missing or
// cannot be written: checked before a run reads its rows, so that a run
// that is to make a store learns at once that it cannot.
[[nodiscard]] std::expected<void, std::string> check_store_folder(
    std::string_view path);

// A store this run has made: its files (the database, its WAL and shared
// memory), or its PostgreSQL schema, are removed when this ends without
// keep(), so that a first run that fails leaves no empty store in which
// everyone would be new. Ends after the Store, which must be closed first.
class MadeStore {
 public:
  MadeStore(std::string path, std::string schema)
      : path_(std::move(path)), schema_(std::move(schema)) {}
  MadeStore(const MadeStore&) = delete;
  MadeStore& operator=(const MadeStore&) = delete;
  ~MadeStore();

  // The run committed: the store stays.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  std::string schema_;
  bool kept_ = false;
};

// The key the store held that `asked` names, exactly or else in another
// ASCII case; none found: `asked` itself, which the store never held.
// Several: fails with a message that lists them, one a line.
[[nodiscard]] std::expected<std::string, std::string> resolve_key(
    recipient_store::Store& store, const std::string& asked);

// --wait-lock's seconds as the store's bound.
[[nodiscard]] std::chrono::milliseconds lock_wait(double seconds);

// Now, to the store's millisecond.
[[nodiscard]] recipient_store::Time store_now();

// What a run over `source` (a file's name or OWNER/NUMBER) tells the store:
// when it started, its warnings and, for a board, what GitHub counted.
[[nodiscard]] recipient_store::RunInfo run_info(
    recipient_store::Time started_at, std::string_view source,
    const IngestReport& report);

// The changes of `report`, computed against the state of run `base_run`.
[[nodiscard]] recipient_store::RunChanges run_changes(
    std::int64_t base_run, const IngestReport& report);

// The store's recipients as a snapshot document: what a run's JSON report
// holds for them, with no changes, so that --previous and `store import`
// read it back as they are.
void render_snapshot(std::span<const sync::github_ingest::Recipient> recipients,
                     const std::function<void(std::string_view)>& sink);

}  // namespace service::tools
