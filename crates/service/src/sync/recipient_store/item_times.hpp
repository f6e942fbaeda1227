// The item times a run writes: when GitHub last updated each item, as the
// store holds it. The writes are over the write session's connection,
// inside its open transaction, on its thread. Private to the store.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/errors.hpp"
#include "sync/recipient_store/records.hpp"
#include "sync/recipient_store/writer.hpp"

namespace service::sync::recipient_store::detail {

// The time held for each of `item_ids`, none for an item it holds none of;
// on any connection, inside a transaction or not.
[[nodiscard]] std::expected<std::vector<std::optional<std::string>>, StoreError>
read_item_times(StoreConnection& c, std::span<const std::string> item_ids);

// Makes the held item times those of `times` (the last of a repeated id
// counts): one pass over the held ones in id order beside the given ones
// sorted, then only the differences are written.
[[nodiscard]] std::expected<void, StoreError> replace_item_times(
    StoreConnection& c, Writer& writer, std::span<const ItemTime> times);

// Writes each of `times` whose item holds another time or none.
[[nodiscard]] std::expected<void, StoreError> update_item_times(
    Writer& writer, std::span<const ItemTime> times);

}  // namespace service::sync::recipient_store::detail
