#include "sync/github_ingest/table_mapping.hpp"

#include <sched.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace service::sync::github_ingest {
namespace {

// Below this many rows a thread's start costs more than it maps.
constexpr std::size_t ROWS_PER_THREAD = 8192;

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()),
            std::make_move_iterator(from.end()));
}

}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

MappedRows map_table(const RowTable& table, std::size_t threads) {
  const std::size_t rows = table.row_count();
  const std::size_t wanted = threads == 0 ? usable_cores() : threads;
  const std::size_t ranges =
      std::clamp<std::size_t>(rows / ROWS_PER_THREAD, 1, wanted);
  if (ranges == 1) return map_rows(table);
  const std::size_t per_range = (rows + ranges - 1) / ranges;
  // The first range is mapped here; the others on threads of their own.
  std::vector<std::future<MappedRows>> others;
  others.reserve(ranges - 1);
  for (std::size_t range = 1; range < ranges; ++range) {
    auto task = [&table, range, per_range] {
      return map_rows(table, range * per_range, per_range);
    };
    try {
      others.push_back(std::async(std::launch::async, task));
    } catch (const std::system_error&) {
      // No thread to be had: the range is mapped here when its turn comes.
      others.push_back(std::async(std::launch::deferred, task));
    }
  }
  MappedRows mapped = map_rows(table, 0, per_range);
  mapped.recipients.reserve(rows);
  for (auto& other : others) {
    MappedRows part = other.get();
    append(mapped.recipients, std::move(part.recipients));
    append(mapped.warnings, std::move(part.warnings));
  }
  return mapped;
}

}  // namespace service::sync::github_ingest
