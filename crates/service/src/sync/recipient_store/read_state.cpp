// The state read from a store: its last run and its records, arranged as the
// order record says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sync/recipient_store/codec.hpp"
#include "sync/recipient_store/connection.hpp"
#include "sync/recipient_store/engine.hpp"
#include "sync/recipient_store/record_binding.hpp"

namespace service::sync::recipient_store::detail {

// Needs `ids` in ascending order for the binary search, and ids[i] must belong to records[i]. With
// ids 10, 20, 30 and order 30, 99, 30, 10, the unknown 99 and the second 30 are skipped,
// `arranged` becomes 2, 0, 1, and the state holds 30, 10, 20. `state` should come with empty
// lists, as the second path appends.
void arrange_state(StoreState& state, std::vector<std::int64_t> ids,
                   std::vector<Recipient> records,
                   const std::optional<std::vector<std::int64_t>>& order) {
  // Where each record goes; most often nowhere else, and then the lists
  // are kept as read.
  std::vector<std::size_t> arranged;
  arranged.reserve(records.size());
  std::vector<char> placed(records.size(), 0);
  if (order) {
    for (const std::int64_t id : *order) {
      const auto found = std::lower_bound(ids.begin(), ids.end(), id);
      if (found == ids.end() || *found != id) continue;
      const auto at = static_cast<std::size_t>(found - ids.begin());
      if (placed[at]) continue;
      placed[at] = 1;
      arranged.push_back(at);
    }
  }
  // Records the order does not name go last, in id order. After this loop `arranged` holds each
  // index exactly once, so no record is lost and none is moved from twice below.
  for (std::size_t at = 0; at < records.size(); ++at) {
    if (!placed[at]) arranged.push_back(at);
  }
  bool in_place = true;
  for (std::size_t i = 0; i < arranged.size() && in_place; ++i) {
    in_place = arranged[i] == i;
  }
  if (in_place) {
    state.recipients = std::move(records);
    state.record_ids = std::move(ids);
    return;
  }
  state.recipients.reserve(records.size());
  state.record_ids.reserve(records.size());
  for (const std::size_t at : arranged) {
    state.record_ids.push_back(ids[at]);
    state.recipients.push_back(std::move(records[at]));
  }
}

// Makes several separate reads that must agree with each other, so it expects a transaction to be
// open already; read_state is the form that opens one itself.
std::expected<StoreState, StoreError> StoreConnection::read_state_open() {
  StoreState state;
  auto max_run = statement(Sql::MaxRun);
  if (!max_run) return std::unexpected(std::move(max_run.error()));
  if (auto row = (*max_run)->step(); !row) {
    return std::unexpected(error(row.error(), "read the runs"));
  }
  state.last_run = (*max_run)->integer(0);
  (*max_run)->reset();

  std::optional<std::vector<std::int64_t>> order;
  auto select_order = statement(Sql::SelectOrder);
  if (!select_order) return std::unexpected(std::move(select_order.error()));
  auto order_row = (*select_order)->step();
  if (!order_row) {
    return std::unexpected(error(order_row.error(), "read the order"));
  }
  // No row leaves `order` none, which is valid and keeps the records in id order. A row that does
  // not decode is damage and fails the read.
  if (*order_row) {
    order = decode_order((*select_order)->text(0));
    if (!order) {
      (*select_order)->reset();
      return std::unexpected(
          error(StoreErrorKind::Corrupt, "the order record is damaged"));
    }
  }
  (*select_order)->reset();

  // The records in id order, then arranged as the order record says.
  auto count = statement(Sql::CountRecipients);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto row = (*count)->step(); !row) {
    return std::unexpected(error(row.error(), "read the recipients"));
  }
  // The count only sizes the lists ahead of time; the loop below runs until the rows end, whatever
  // this number was.
  const auto expected = static_cast<std::size_t>((*count)->integer(0));
  (*count)->reset();
  std::vector<std::int64_t> ids;
  std::vector<Recipient> records;
  ids.reserve(expected);
  records.reserve(expected);
  auto select = statement(Sql::SelectRecipients);
  if (!select) return std::unexpected(std::move(select.error()));
  for (;;) {
    auto row = (*select)->step();
    if (!row) return std::unexpected(error(row.error(), "read the recipients"));
    if (!*row) break;
    // The record is filled in place at the end of the list, from column 1 on, with its id in
    // column 0. A failed read leaves a half-filled last element, which does no harm as both lists
    // are dropped on return.
    if (!read_current_into(**select, 1, records.emplace_back())) {
      (*select)->reset();
      return std::unexpected(
          error(StoreErrorKind::Corrupt, "a recipient's record is damaged"));
    }
    ids.push_back((*select)->integer(0));
  }
  (*select)->reset();

  arrange_state(state, std::move(ids), std::move(records), order);
  return state;
}

std::expected<StoreState, StoreError> StoreConnection::read_state() {
  // In SQLite the statements of one transaction read the same snapshot. Without it, a write
  // between two of the reads could pair an old order or last run with newer records.
  if (auto begun = run(Sql::Begin); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  auto state = read_state_open();
  // A read transaction has nothing to commit; ending it cannot lose data.
  roll_back();
  return state;
}
}  // namespace service::sync::recipient_store::detail
