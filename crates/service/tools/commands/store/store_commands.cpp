/*
 * Carries out the store commands on options that have already been checked. Each function opens
 * what it needs, does its work and leaves at the first error through `fail`, whose result becomes
 * the exit status; otherwise it returns EXIT_OK. They share no state. Import drives a write
 * session itself, from reading the state to the commit, while backup, copy and forget leave the
 * main work to one call on the store.
 */
#include "commands/store/store_commands.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/exit_status.hpp"
#include "files/input_text.hpp"
#include "files/output_file.hpp"
#include "readers/previous_recipients.hpp"
#include "store/store_access.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {

int import_snapshot(const StoreImportOptions& options) {
  // Taken before the snapshot is read, so the recorded start of the run includes that reading.
  const recipient_store::Time started = store_now();
  // Reading comes before open_store, which may create the store: an unreadable snapshot then
  // leaves no empty store behind.
  auto recipients = read_previous_recipients(options.snapshot);
  if (!recipients) return fail(recipients.error());
  auto store = open_store(options.store, options.store_schema, true);
  if (!store) return fail(store.error());
  auto state = store->read_state();
  if (!state) return fail(state.error().message);
  // Zero means no run has been recorded. An empty store left by a failed import therefore passes
  // and can be used again, while one with last_run 1 is refused.
  if (state->last_run != 0) {
    return fail(store->path() +
                ": the store holds runs already; import starts a new store");
  }
  auto session = store->begin_write(*state, lock_wait(options.wait_lock));
  if (!session) return fail(session.error().message);
  // Another process can write between read_state and the start of this session. Without this check
  // the test of last_run above could rest on an outdated state.
  if (session->moved()) {
    return fail(store->path() +
                ": another run started the store meanwhile; nothing imported");
  }
  recipient_store::RunInfo info{.started_at = started,
                                .source = display_name(options.snapshot)};
  auto applied = session->apply_whole(
      info, *recipients, compute_changes(session->base(), *recipients));
  if (!applied) return fail(applied.error().message);
  // Applying is not the end of it: the import counts as done only once the commit succeeds, and an
  // earlier return leaves without committing.
  if (auto committed = session->commit(); !committed) {
    return fail(committed.error().message);
  }
  return EXIT_OK;
}

int export_snapshot(const StoreExportOptions& options) {
  auto store = open_store(options.store, options.store_schema, false, true);
  if (!store) return fail(store.error());
  auto state = store->read_state();
  if (!state) return fail(state.error().message);
  // The output is opened only after the state has been read, so a store that cannot be read does
  // not touch it.
  auto writer = DocumentWriter::open(options.output, std::nullopt);
  if (!writer) return fail(writer.error());
  render_snapshot(state->recipients,
                  [&](std::string_view bytes) { writer->write(bytes); });
  // The document goes out in pieces with no check in between, so success may be reported only
  // after finish has returned without an error.
  if (auto finished = writer->finish(); !finished) {
    return fail(finished.error());
  }
  return EXIT_OK;
}

int backup_store(const StoreBackupOptions& options) {
  // The copy is checked, which also finds the store's own damage.
  auto store =
      open_store(options.store, options.store_schema, false, true, false);
  if (!store) return fail(store.error());
  if (auto copied = store->backup_to(options.target); !copied) {
    return fail(copied.error().message);
  }
  return EXIT_OK;
}

int copy_store(const StoreCopyOptions& options) {
  // The source is opened first, so a wrong --from ends the command before a target is created.
  auto from = open_store(options.from, options.from_schema, false, true);
  if (!from) return fail(from.error());
  // A new file is made whole before the copy goes in; a failed copy leaves
  // it behind empty, as import does.
  auto to = open_store(options.store, options.store_schema, true);
  if (!to) return fail(to.error());
  if (auto copied = to->copy_from(*from, lock_wait(options.wait_lock));
      !copied) {
    return fail(copied.error().message);
  }
  return EXIT_OK;
}

int forget_key(const StoreForgetOptions& options) {
  // The false means a missing store is not created, so a mistyped name does not produce a new one.
  auto store = open_store(options.store, options.store_schema, false);
  if (!store) return fail(store.error());
  // From here on *found is used, in the messages too, since it can differ in case from what was
  // typed.
  auto found = resolve_key(*store, options.key);
  if (!found) return fail(found.error());
  auto forgotten = store->forget(*found);
  if (!forgotten) return fail(forgotten.error().message);
  const recipient_store::Forgotten& gone = *forgotten;
  // A result equal to a default-made Forgotten means nothing was removed, which is reported as
  // success.
  if (gone == recipient_store::Forgotten{}) {
    std::printf("The store holds nothing of %s; its files hold none of it.\n",
                sync::github_ingest::quote_debug(*found).c_str());
    return EXIT_OK;
  }
  const auto count = [](std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  // Counts of 3, 1 and 0 print as "3 versions, 1 change, 0 edits". The temporary strings behind
  // the c_str() pointers live until the whole printf call has ended.
  std::printf("Forgot %s: %s, %s, %s.\n",
              sync::github_ingest::quote_debug(*found).c_str(),
              count(gone.versions, "version", "versions").c_str(),
              count(gone.changes, "change", "changes").c_str(),
              count(gone.edits, "edit", "edits").c_str());
  return EXIT_OK;
}

}  // namespace service::tools
