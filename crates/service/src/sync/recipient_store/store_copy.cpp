// A store copied whole into an empty one, on either engine: what every
// engine reads alike through its own queries, then what only a copy needs.
#include <utility>

#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/store.hpp"

namespace service::sync::recipient_store {

std::expected<void, StoreError> Store::copy_from(
    Store& source, std::chrono::milliseconds wait) {
  detail::Engine& from = *source.engine_;
  detail::Engine& to = *engine_;
  // Both engines are checked, since this function opens its own read on one and its own write on
  // the other. Errors are built by the destination even when the source is the busy one.
  if (from.in_transaction() || to.in_transaction()) {
    return std::unexpected(to.error(StoreErrorKind::InvalidArgument,
                                    "copy while a write session is open"));
  }
  if (&from == &to) {
    return std::unexpected(
        to.error(StoreErrorKind::InvalidArgument, "copy into itself"));
  }
  detail::StoreDump dump;
  // The whole source is gathered in memory, within one in_one_read call, before the destination is
  // touched. A failed read therefore leaves no write to undo.
  auto read = from.in_one_read([&]() -> std::expected<void, StoreError> {
    auto state = from.read_state_open();
    if (!state) return std::unexpected(std::move(state.error()));
    dump.state = std::move(*state);
    auto runs = from.runs(0);
    if (!runs) return std::unexpected(std::move(runs.error()));
    dump.runs = std::move(*runs);
    auto changes = from.changes({});
    if (!changes) return std::unexpected(std::move(changes.error()));
    dump.changes = std::move(*changes);
    auto edits = from.edits({});
    if (!edits) return std::unexpected(std::move(edits.error()));
    dump.edits = std::move(*edits);
    return from.dump_rest(dump);
  });
  if (!read) return read;
  // Refused before begin_write, so this return needs no roll-back.
  if (auto refused = detail::refuse_nul(to, dump.state.recipients,
                                        dump.item_times, nullptr);
      !refused) {
    return refused;
  }

  auto last_run = to.begin_write(wait);
  if (!last_run) return std::unexpected(std::move(last_run.error()));
  // Run 0 means a store without runs. It is tested inside the write just begun, the same one that
  // load fills, so a store at run 3 is rolled back and left as it was.
  if (*last_run != 0) {
    to.roll_back();
    return std::unexpected(
        to.error(StoreErrorKind::InvalidArgument,
                 "the store holds runs already; a copy goes into a new store"));
  }
  // No session object guards this write, so each failure before the commit must roll back by hand.
  if (auto loaded = to.load(dump); !loaded) {
    to.roll_back();
    return loaded;
  }
  return to.commit();
}

}  // namespace service::sync::recipient_store
