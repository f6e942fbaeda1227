// Speed and size of the recipients' store: a run applied at 50,000
// recipients with 5% changed and at 1,000,000 with none, a batch of one
// item at 50,000, the bytes each run writes, and the file that ten runs of
// history leave beside one snapshot.
//
// A run here is what a tool does around its ingest: read the state, compute
// the changes, take the write lock, apply, commit. Bytes written are those
// the process handed to write(2) during the runs (`wchar` of /proc/self/io):
// the WAL's frames and, at a checkpoint, the database's pages.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/json_text.hpp"
#include "support/temp_folder.hpp"
#include "sync/github_ingest.hpp"
#include "sync/recipient_store.hpp"
#include "workload.hpp"

namespace service::sync::recipient_store::bench {
namespace {

namespace ingest = github_ingest;
constexpr std::uint64_t ROW_SEED = 0x5eed'0001;

// Bytes this process has written so far, through any file.
std::int64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::int64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

// The bytes written since `before` (bytes_written), per iteration.
void count_bytes_per_run(benchmark::State& state, std::int64_t before) {
  state.counters["bytes_per_run"] =
      benchmark::Counter(static_cast<double>(bytes_written() - before) /
                         static_cast<double>(state.iterations()));
}

// The recipients of a seeded board of `size` rows, and the same with every
// 20th record changed in a watched field.
struct Lists {
  std::vector<Recipient> base;
  std::vector<Recipient> changed;
};

Lists lists_for(std::size_t size) {
  const std::vector<ingest::IngestRow> rows =
      ingest::bench::generate_rows(size, ROW_SEED);
  Lists lists;
  lists.base =
      ingest::map_rows(std::span<const ingest::IngestRow>(rows)).recipients;
  lists.changed = lists.base;
  for (std::size_t i = 0; i < lists.changed.size(); i += 20) {
    lists.changed[i].discord_username =
        lists.changed[i].discord_username.value_or("") + "#2";
  }
  return lists;
}

class TempStore {
 public:
  [[nodiscard]] std::string path() const { return folder_.file("store.db"); }

 private:
  test::TempFolder folder_{"store_bench"};
};

// Commits `session` once `applied` held; false, with the store's message on
// the benchmark, when either failed.
template <typename Applied>
bool commit_applied(benchmark::State& state, WriteSession& session,
                    const Applied& applied) {
  auto done =
      applied
          ? session.commit()
          : std::expected<void, StoreError>(std::unexpected(applied.error()));
  if (!done) {
    state.SkipWithError(done.error().message.c_str());
    return false;
  }
  return true;
}

// One run to `current`; false (and the error on the benchmark) on failure.
bool run(benchmark::State& state, Store& store,
         std::span<const Recipient> current,
         std::span<const ItemTime> times = {}) {
  auto read = store.read_state();
  if (!read) {
    state.SkipWithError(read.error().message.c_str());
    return false;
  }
  const RunChanges changes = compute_changes(*read, current);
  auto session = store.begin_write(*read, std::chrono::seconds(5));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return false;
  }
  auto applied =
      session->apply_whole({.source = "bench"}, current, changes, times);
  return commit_applied(state, *session, applied);
}

Store open_new(benchmark::State& state, const std::string& path) {
  auto opened = Store::open(path, {.create = true});
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    std::abort();
  }
  return std::move(*opened);
}

// Runs that alternate between the two lists: each changes 5% of the
// records, and back.
void BM_apply_changed(benchmark::State& state) {
  const Lists lists = lists_for(static_cast<std::size_t>(state.range(0)));
  TempStore temp;
  Store store = open_new(state, temp.path());
  if (!run(state, store, lists.base)) return;
  bool to_changed = true;
  const std::int64_t before = bytes_written();
  for (auto _ : state) {
    if (!run(state, store, to_changed ? lists.changed : lists.base)) return;
    to_changed = !to_changed;
  }
  count_bytes_per_run(state, before);
  state.counters["recipients"] = static_cast<double>(lists.base.size());
}
BENCHMARK(BM_apply_changed)
    ->Arg(1000)
    ->Arg(50000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Runs whose recipients equal the stored ones.
void BM_apply_unchanged(benchmark::State& state) {
  const Lists lists = lists_for(static_cast<std::size_t>(state.range(0)));
  TempStore temp;
  Store store = open_new(state, temp.path());
  if (!run(state, store, lists.base)) return;
  const std::int64_t before = bytes_written();
  for (auto _ : state) {
    if (!run(state, store, lists.base)) return;
  }
  count_bytes_per_run(state, before);
  state.counters["recipients"] = static_cast<double>(lists.base.size());
}
BENCHMARK(BM_apply_unchanged)
    ->Arg(1000)
    ->Arg(50000)
    ->Arg(1000000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Runs whose recipients and item update times equal the stored ones, as the
// webhook server's reconciliations mostly are.
void BM_apply_unchanged_times(benchmark::State& state) {
  const Lists lists = lists_for(static_cast<std::size_t>(state.range(0)));
  std::vector<ItemTime> times;
  times.reserve(lists.base.size());
  for (const Recipient& r : lists.base) {
    times.push_back({r.source_row_id, "2026-12-20T15:04:05Z"});
  }
  TempStore temp;
  Store store = open_new(state, temp.path());
  if (!run(state, store, lists.base, times)) return;
  const std::int64_t before = bytes_written();
  for (auto _ : state) {
    if (!run(state, store, lists.base, times)) return;
  }
  count_bytes_per_run(state, before);
}
BENCHMARK(BM_apply_unchanged_times)
    ->Arg(1000)
    ->Arg(1000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 +
         static_cast<double>(now.tv_nsec) / 1e6;
}

// The runs of BM_apply_changed, each phase's CPU apart (milliseconds per
// run in the counters; the time column is the whole run).
void BM_run_phases(benchmark::State& state) {
  const Lists lists = lists_for(static_cast<std::size_t>(state.range(0)));
  TempStore temp;
  Store store = open_new(state, temp.path());
  if (!run(state, store, lists.base)) return;
  bool to_changed = true;
  double phases[5] = {};
  for (auto _ : state) {
    const std::vector<Recipient>& current =
        to_changed ? lists.changed : lists.base;
    to_changed = !to_changed;
    const double start = cpu_ms();
    auto read = store.read_state();
    const double read_done = cpu_ms();
    const RunChanges changes = compute_changes(*read, current);
    const double changes_done = cpu_ms();
    auto session = store.begin_write(*read, std::chrono::seconds(5));
    if (!read || !session ||
        !session->apply_whole({.source = "bench"}, current, changes)) {
      state.SkipWithError("the run failed");
      return;
    }
    const double apply_done = cpu_ms();
    if (!session->commit()) {
      state.SkipWithError("the commit failed");
      return;
    }
    const double commit_done = cpu_ms();
    { const StoreState released = std::move(*read); }
    const double freed = cpu_ms();
    phases[0] += read_done - start;
    phases[1] += changes_done - read_done;
    phases[2] += apply_done - changes_done;
    phases[3] += commit_done - apply_done;
    phases[4] += freed - commit_done;
  }
  const char* names[] = {"read_ms", "changes_ms", "apply_ms", "commit_ms",
                         "free_ms"};
  for (int i = 0; i < 5; ++i) {
    state.counters[names[i]] =
        phases[i] / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_run_phases)
    ->Arg(1000)
    ->Arg(50000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The state a run reads at its start.
void BM_read_state(benchmark::State& state) {
  const Lists lists = lists_for(static_cast<std::size_t>(state.range(0)));
  TempStore temp;
  Store store = open_new(state, temp.path());
  if (!run(state, store, lists.base)) return;
  for (auto _ : state) {
    auto read = store.read_state();
    if (!read) {
      state.SkipWithError(read.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(read->recipients.data());
  }
}
BENCHMARK(BM_read_state)
    ->Arg(1000)
    ->Arg(50000)
    ->Arg(1000000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// What a store's check of its pages costs (0: the store's own check,
// quick_check; 1: the fuller integrity_check, for comparison) and a backup
// (2), over a store of three runs: a first one, 5% changed, and back.
void BM_check_store(benchmark::State& state) {
  const Lists lists = lists_for(static_cast<std::size_t>(state.range(0)));
  const std::int64_t what = state.range(1);
  TempStore temp;
  Store store = open_new(state, temp.path());
  for (const auto* current : {&lists.base, &lists.changed, &lists.base}) {
    if (!run(state, store, *current)) return;
  }
  sqlite3* db = nullptr;
  if (what == 1 &&
      sqlite3_open_v2(temp.path().c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the store");
    return;
  }
  const std::string target = temp.path() + ".backup";
  for (auto _ : state) {
    if (what == 0) {
      if (auto checked = store.check_integrity(); !checked) {
        state.SkipWithError(checked.error().message.c_str());
        break;
      }
    } else if (what == 1) {
      if (sqlite3_exec(db, "PRAGMA integrity_check(1)", nullptr, nullptr,
                       nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
    } else {
      state.PauseTiming();
      std::filesystem::remove(target);
      state.ResumeTiming();
      if (auto copied = store.backup_to(target); !copied) {
        state.SkipWithError(copied.error().message.c_str());
        break;
      }
    }
  }
  sqlite3_close(db);
  std::error_code ignored;
  state.counters["store_bytes"] =
      static_cast<double>(std::filesystem::file_size(temp.path(), ignored));
}
BENCHMARK(BM_check_store)
    ->ArgsProduct({{1000, 50000, 1000000}, {0, 1, 2}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The size of the recipients as a snapshot document in the tool's layout:
// one record a line, every member present, absent ones null.
std::size_t snapshot_size(std::span<const Recipient> recipients) {
  std::string out = "{\n  \"recipients\": [\n";
  for (const Recipient& r : recipients) {
    out += "    {";
    const auto member = [&](std::string_view name,
                            const std::optional<std::string>& value) {
      if (out.back() != '{') out += ", ";
      out += test::json_text(name);
      out += ": ";
      if (value) {
        out += test::json_text(*value);
      } else {
        out += "null";
      }
    };
    const auto list = [&](std::string_view name,
                          const std::vector<std::string>& values) {
      out += ", ";
      out += test::json_text(name);
      out += ": [";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += test::json_text(values[i]);
      }
      out += ']';
    };
    member("source_row_id", r.source_row_id);
    member("discord_username", r.discord_username);
    member("discord_user_id", r.discord_user_id);
    member("avatar_hash", r.avatar_hash);
    member("avatar_gh_sha", r.avatar_gh_sha);
    member("recipient_key", r.recipient_key);
    member("shopify_profile_url", r.shopify_profile_url);
    member("purpose", r.purpose);
    member("purpose_color", r.purpose_color);
    member("vision_rx_od", r.vision_rx_od);
    member("vision_rx_os", r.vision_rx_os);
    list("product_names", r.product_names);
    list("product_shopify_urls", r.product_shopify_urls);
    out += "},\n";
  }
  out += "  ]\n}\n";
  return out.size();
}

// The store's file after a first run and ten more that change 5% each,
// beside one snapshot of the same recipients. Times nothing of interest.
void BM_history_size(benchmark::State& state) {
  const Lists lists = lists_for(static_cast<std::size_t>(state.range(0)));
  std::uintmax_t store_bytes = 0;
  for (auto _ : state) {
    TempStore temp;
    {
      Store store = open_new(state, temp.path());
      for (int r = 0; r <= 10; ++r) {
        if (!run(state, store, r % 2 == 1 ? lists.changed : lists.base)) {
          return;
        }
      }
    }  // the last connection's close checkpoints the WAL into the file
    std::error_code ignored;
    store_bytes = std::filesystem::file_size(temp.path(), ignored);
  }
  const auto snapshot = static_cast<double>(snapshot_size(lists.base));
  state.counters["store_bytes"] = static_cast<double>(store_bytes);
  state.counters["snapshot_bytes"] = snapshot;
  state.counters["ratio"] = static_cast<double>(store_bytes) / snapshot;
}
BENCHMARK(BM_history_size)
    ->Arg(1000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Batches of one edited item each, as the webhook server applies them, the
// state kept between runs: the general write (merge_partial, every record
// compared, then the state read back for the next session) against a kept
// session's (the index finds the item; the commit updates the state).
// range(1): 0 general, 1 kept. The changes are handed in as a caller that
// computed them over the touched records gives them.
void BM_apply_partial(benchmark::State& state) {
  const Lists lists = lists_for(static_cast<std::size_t>(state.range(0)));
  const bool kept = state.range(1) != 0;
  TempStore temp;
  Store store = open_new(state, temp.path());
  if (!run(state, store, lists.base)) return;
  auto read = store.read_state();
  if (!read) {
    state.SkipWithError(read.error().message.c_str());
    return;
  }
  StoreState held = std::move(*read);
  StateIndex index = index_state(held);
  std::size_t batch = 0;
  for (auto _ : state) {
    const std::size_t at = (batch * 7919) % held.recipients.size();
    Recipient edited = held.recipients[at];
    const std::optional<std::string> old = edited.discord_username;
    edited.discord_username = "edit " + std::to_string(++batch);
    const std::vector<std::string> ids = {edited.source_row_id};
    const std::vector<Recipient> records = {edited};
    RunChanges changes{.base_run = held.last_run,
                       .keys = {.changed_recipients = {edited.recipient_key}},
                       .fields = {{.key = edited.recipient_key,
                                   .field = "discord_username",
                                   .old_value = old,
                                   .new_value = edited.discord_username}}};
    auto session =
        kept ? store.begin_kept_write(held, index, std::chrono::seconds(5))
             : store.begin_write(held, std::chrono::seconds(5));
    if (!session) {
      state.SkipWithError(session.error().message.c_str());
      return;
    }
    auto applied =
        session->apply_partial({.source = "bench"}, ids, records, changes);
    if (!commit_applied(state, *session, applied)) return;
    if (!kept) {
      auto again = store.read_state();
      if (!again) {
        state.SkipWithError(again.error().message.c_str());
        return;
      }
      held = std::move(*again);
    }
  }
  state.counters["recipients"] = static_cast<double>(held.recipients.size());
}
BENCHMARK(BM_apply_partial)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace service::sync::recipient_store::bench

BENCHMARK_MAIN();
