// The rows every run writes after its records: its changes as the caller
// computed them, its edits (those field changes and the other fields of the
// records it replaced), its item times and its own row. Over the write
// session's connection, inside its open transaction, on its thread. Private
// to the store.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"

namespace service::sync::recipient_store::detail {

// Writes the rows of the run after `base_run` and returns it as it will be
// committed; `recipients` is the count of records it leaves, and `changes`
// are borrowed until the writer's last flush, which this makes. A new key
// known before counts as restored. The edits come from `changes`' fields
// and from the records the writer gave versions (Writer::replaced).
[[nodiscard]] std::expected<RunRecord, StoreError> finish_run(
    RunWriter& writer, const RunInfo& info, RunScope scope,
    std::int64_t items_read, std::int64_t base_run, std::int64_t recipients,
    const RunChanges& changes, std::span<const ItemTime> times);

}  // namespace service::sync::recipient_store::detail
