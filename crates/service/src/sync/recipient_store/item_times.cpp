// Item times: replaced whole by a whole run, updated item by item by a
// partial one.
#include "sync/recipient_store/item_times.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::sync::recipient_store::detail {

// The result has one entry per id asked for, in the same order, so callers can pair the two by
// index; a repeated id is simply looked up again.
std::expected<std::vector<std::optional<std::string>>, StoreError>
read_item_times(StoreConnection& c, std::span<const std::string> item_ids) {
  auto s = c.statement(Sql::SelectItemTime);
  if (!s) return std::unexpected(std::move(s.error()));
  std::vector<std::optional<std::string>> times;
  times.reserve(item_ids.size());
  for (const std::string& id : item_ids) {
    (*s)->bind(1, std::string_view(id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(c.error(row.error(), "read item times"));
    // The text is copied out before the reset below, which ends the row it points into.
    times.push_back(*row ? std::optional<std::string>((*s)->text(0))
                         : std::nullopt);
    (*s)->reset();
  }
  return times;
}

namespace {

// Writes one item's time.
std::expected<void, StoreError> upsert_time(Writer& writer,
                                            const ItemTime& time) {
  return writer.step(
      Sql::UpsertItemTime,
      [&](Statement& s) {
        s.bind(1, std::string_view(time.item_id));
        s.bind(2, std::string_view(time.updated_at));
      },
      "write an item time");
}

}  // namespace

// Gives pointers into `times`, one per id in ascending order, so `times` must outlive them. For
// a=1, b=2, a=3 it gives a=3, b=2. diff_item_times relies on both the order and the uniqueness for
// its single pass.
std::vector<const ItemTime*> latest_by_id(std::span<const ItemTime> times) {
  std::vector<const ItemTime*> sorted;
  sorted.reserve(times.size());
  for (const ItemTime& time : times) sorted.push_back(&time);
  // By id, then by place in `times` (the pointers are into one span), so
  // that the last of a repeated id comes last.
  std::sort(sorted.begin(), sorted.end(),
            [](const ItemTime* a, const ItemTime* b) {
              return a->item_id != b->item_id ? a->item_id < b->item_id
                                              : std::less<>{}(a, b);
            });
  std::vector<const ItemTime*> given;
  given.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Equal ids now stand side by side; all but the last of each group are skipped.
    if (i + 1 < sorted.size() && sorted[i + 1]->item_id == sorted[i]->item_id) {
      continue;
    }
    given.push_back(sorted[i]);
  }
  return given;
}

std::expected<void, StoreError> replace_item_times(
    StoreConnection& c, Writer& writer, std::span<const ItemTime> times) {
  auto held = c.statement(Sql::SelectItemTimes);
  if (!held) return std::unexpected(std::move(held.error()));
  std::optional<StoreError> failed;
  // With a=1, b=2, c=3 held and b=2, c=4, d=5 given, the diff writes c and d, drops a and leaves b
  // alone. The callback can only say that no more rows come, so a failed read is carried out
  // through `failed`.
  const ItemTimeDiff diff =
      diff_item_times(times, [&](std::string_view& id, std::string_view& time) {
        auto row = (*held)->step();
        if (!row) {
          failed = c.error(row.error(), "read item times");
          return false;
        }
        if (!*row) return false;
        id = (*held)->text(0);
        time = (*held)->text(1);
        return true;
      });
  (*held)->reset();
  // Must come before any write: a read cut short looks like the end of the held times, and the
  // diff built from it would be incomplete.
  if (failed) return std::unexpected(std::move(*failed));
  const auto& differing = diff.write;
  const auto& dropped = diff.drop;

  // The writes start only once the read of the held times is finished and reset, so the table does
  // not change under it.
  for (const ItemTime* time : differing) {
    if (auto done = upsert_time(writer, *time); !done) return done;
  }
  // An empty `times` ends up here with every held id.
  for (const std::string& id : dropped) {
    auto done = writer.step(
        Sql::DeleteItemTime,
        [&](Statement& s) { s.bind(1, std::string_view(id)); },
        "drop an item time");
    if (!done) return done;
  }
  return {};
}

std::expected<void, StoreError> update_item_times(
    Writer& writer, std::span<const ItemTime> times) {
  // Written in the given order, so the last of a repeated id wins without sorting. Items not named
  // keep their times.
  for (const ItemTime& time : times) {
    if (auto done = upsert_time(writer, time); !done) return done;
  }
  return {};
}

}  // namespace service::sync::recipient_store::detail
