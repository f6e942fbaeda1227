// Speed of the recipient ingest, set against the least that fetching the rows
// costs: a deep copy of them.
//
// Every case runs at each row count of --rows (default 1e3 to 1e6) on the
// same seeded table; after the run a summary gives the time per row and the
// ratio to the copy of the same size. Only the operation itself is timed:
// its result is released outside the clock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "heap_counter.hpp"
#include "support/in_memory_row_source.hpp"
#include "sync/github_ingest.hpp"
#include "workload.hpp"

namespace service::sync::github_ingest::bench {
namespace {

constexpr std::uint64_t ROW_SEED = 0x5eed'0001;
constexpr std::uint64_t PREVIOUS_SEED = 0x5eed'0002;
constexpr std::string_view BASELINE = "deep_copy";

// One table and what the cases derive from it. Only one is kept at a time,
// since the largest takes gigabytes.
struct Workload {
  std::size_t size = 0;
  std::vector<IngestRow> rows;
  RowTable table;                           // the same rows
  std::vector<Recipient> current;           // map_rows of `rows`
  std::vector<Recipient> previous;          // as long as `current`
  std::optional<InMemoryRowSource> source;  // a copy of `rows`, made on need
};

Workload& workload_for(std::size_t rows) {
  static std::unique_ptr<Workload> held;
  if (!held || held->size != rows) {
    held.reset();
    auto made = std::make_unique<Workload>();
    made->size = rows;
    made->rows = generate_rows(rows, ROW_SEED);
    made->table = as_table(made->rows);
    made->current = map_rows(std::span<const IngestRow>(made->rows)).recipients;
    made->previous = generate_previous(made->current, PREVIOUS_SEED);
    held = std::move(made);
  }
  return *held;
}

const SourceKeyPair& key_pair() {
  static const SourceKeyPair keys{.first = "p", .second = "v"};
  return keys;
}

// glibc defers merging freed small blocks until the next large request,
// which would bill the release of one iteration's result to the next
// iteration's clock. One large request, untimed, settles the heap first.
// Sanitizer runtimes bring their own allocator, and the smoke run there only
// checks that every case runs.
void settle_heap() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr std::size_t LARGE_REQUEST = std::size_t{64} << 10;
  void* block = std::malloc(LARGE_REQUEST);
  benchmark::DoNotOptimize(block);
  std::free(block);
#endif
}

// Times `operation` alone; the value it returns is released after the clock
// has stopped.
template <typename Operation>
void run_timed(benchmark::State& state, Operation operation) {
  for (auto _ : state) {
    settle_heap();
    const auto start = std::chrono::steady_clock::now();
    auto result = operation();
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

// Heap of one change detection, per input record: the most it grew during
// the call, and the part of that which the returned result still holds.
// Their difference is the working memory at the peak.
void count_detection_memory(benchmark::State& state,
                            std::span<const Recipient> previous,
                            std::span<const Recipient> current) {
  std::ptrdiff_t peak = 0;
  std::ptrdiff_t result = 0;
  {
    const HeapWindow window;
    const RecipientChanges changes = detect_changes(previous, current);
    benchmark::DoNotOptimize(changes);
    peak = window.peak_growth();
    result = window.growth();
  }
  const auto records = static_cast<double>(
      std::max<std::size_t>(previous.size() + current.size(), 1));
  state.counters["heap_per_record"] = static_cast<double>(peak) / records;
  state.counters["result_per_record"] = static_cast<double>(result) / records;
}

void deep_copy(benchmark::State& state) {
  const Workload& work = workload_for(static_cast<std::size_t>(state.range(0)));
  run_timed(state, [&] { return std::vector<IngestRow>(work.rows); });
}

void map_rows_borrowed(benchmark::State& state) {
  const Workload& work = workload_for(static_cast<std::size_t>(state.range(0)));
  run_timed(state,
            [&] { return map_rows(std::span<const IngestRow>(work.rows)); });
}

void map_rows_table(benchmark::State& state) {
  const Workload& work = workload_for(static_cast<std::size_t>(state.range(0)));
  run_timed(state, [&] { return map_rows(work.table); });
}

// What any mapping must build at the least: the same recipients, copied.
void copy_recipients(benchmark::State& state) {
  const Workload& work = workload_for(static_cast<std::size_t>(state.range(0)));
  run_timed(state, [&] { return std::vector<Recipient>(work.current); });
}

void detect_same_size(benchmark::State& state) {
  const Workload& work = workload_for(static_cast<std::size_t>(state.range(0)));
  count_detection_memory(state, work.previous, work.current);
  run_timed(state, [&] { return detect_changes(work.previous, work.current); });
}

void detect_empty_previous(benchmark::State& state) {
  const Workload& work = workload_for(static_cast<std::size_t>(state.range(0)));
  count_detection_memory(state, {}, work.current);
  run_timed(state, [&] { return detect_changes({}, work.current); });
}

void ingest(benchmark::State& state) {
  Workload& work = workload_for(static_cast<std::size_t>(state.range(0)));
  if (!work.source) {
    work.source = with_rows(InMemoryRowSource{}, key_pair().first,
                            key_pair().second, work.rows);
  }
  run_timed(state, [&] {
    auto outcome = ingest_recipients(*work.source, key_pair(), work.previous);
    if (!outcome) std::abort();  // the table is always there
    return outcome;
  });
}

struct Case {
  std::string_view name;
  void (*body)(benchmark::State&);
};

constexpr Case CASES[] = {
    {BASELINE, deep_copy},
    {"map_rows", map_rows_borrowed},
    {"map_rows_table", map_rows_table},
    {"recipients_copy", copy_recipients},
    {"detect_changes", detect_same_size},
    {"detect_changes_empty_previous", detect_empty_previous},
    {"ingest_recipients", ingest},
};

// Size by size, so that each table is generated once.
void register_cases(std::span<const std::int64_t> sizes) {
  for (const std::int64_t size : sizes) {
    for (const Case& c : CASES) {
      benchmark::RegisterBenchmark(std::string(c.name).c_str(), c.body)
          ->Arg(size)
          ->ArgName("rows")
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// Prints the usual console report and keeps each run's time per iteration,
// for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter()
      : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {
  }

  struct Result {
    std::vector<double> seconds;  // one per repetition
    double heap_per_record = -1;
    double result_per_record = -1;
  };
  // By case name, then by row count.
  std::map<std::string, std::map<std::int64_t, Result>> results;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string_view args = run.run_name.args;
      std::int64_t rows = 0;
      const auto colon = args.find(':');
      std::from_chars(args.data() + colon + 1, args.data() + args.size(), rows);
      Result& result = results[run.run_name.function_name][rows];
      result.seconds.push_back(run.GetAdjustedRealTime() /
                               benchmark::GetTimeUnitMultiplier(run.time_unit));
      if (const auto heap = run.counters.find("heap_per_record");
          heap != run.counters.end()) {
        result.heap_per_record = heap->second.value;
      }
      if (const auto kept = run.counters.find("result_per_record");
          kept != run.counters.end()) {
        result.result_per_record = kept->second.value;
      }
    }
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid]
                                : (values[mid - 1] + values[mid]) / 2;
}

void print_summary(const SummaryReporter& reporter) {
  const auto baseline = reporter.results.find(std::string(BASELINE));
  std::printf(
      "\n| case | rows | time per row | ratio to the copy | heap per record: "
      "peak, of it the result |\n|---|---:|---:|---:|---:|\n");
  for (const Case& c : CASES) {
    const auto found = reporter.results.find(std::string(c.name));
    if (found == reporter.results.end()) continue;
    for (const auto& [rows, result] : found->second) {
      const double seconds = median(result.seconds);
      std::printf("| %s | %lld | %.1f ns | ", std::string(c.name).c_str(),
                  static_cast<long long>(rows),
                  seconds * 1e9 / static_cast<double>(rows));
      const SummaryReporter::Result* copy = nullptr;
      if (baseline != reporter.results.end()) {
        const auto same = baseline->second.find(rows);
        if (same != baseline->second.end()) copy = &same->second;
      }
      if (copy != nullptr) {
        std::printf("%.2f× |", seconds / median(copy->seconds));
      } else {
        std::printf("– |");
      }
      if (result.heap_per_record >= 0) {
        std::printf(" %.1f B, %.1f B |\n", result.heap_per_record,
                    result.result_per_record);
      } else {
        std::printf(" |\n");
      }
    }
  }
  // How the time per row grows from ten thousand to a million rows.
  std::printf("\n| case | time per row, 1e6 against 1e4 |\n|---|---:|\n");
  for (const Case& c : CASES) {
    const auto found = reporter.results.find(std::string(c.name));
    if (found == reporter.results.end()) continue;
    const auto small = found->second.find(10'000);
    const auto large = found->second.find(1'000'000);
    if (small == found->second.end() || large == found->second.end()) continue;
    std::printf(
        "| %s | %.2f× |\n", std::string(c.name).c_str(),
        median(large->second.seconds) / median(small->second.seconds) / 100.0);
  }
}

// Takes --rows=N[,N...] out of the arguments; the rest go to the library.
std::vector<std::int64_t> take_sizes(int& argc, char** argv) {
  std::vector<std::int64_t> sizes{1'000, 10'000, 100'000, 1'000'000};
  constexpr std::string_view FLAG = "--rows=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(FLAG)) {
      argv[kept++] = argv[i];
      continue;
    }
    sizes.clear();
    std::string_view list = arg.substr(FLAG.size());
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      std::int64_t size = 0;
      const char* const digits = list.data();
      const auto [end, error] = std::from_chars(digits, digits + comma, size);
      if (error != std::errc() || end != digits + comma || size <= 0) {
        std::fprintf(stderr, "bad --rows: %s\n", argv[i]);
        std::exit(1);
      }
      sizes.push_back(size);
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
  argc = kept;
  return sizes;
}

}  // namespace
}  // namespace service::sync::github_ingest::bench

int main(int argc, char** argv) {
  namespace bench = service::sync::github_ingest::bench;
  const std::vector<std::int64_t> sizes = bench::take_sizes(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::register_cases(sizes);
  bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::print_summary(reporter);
  return 0;
}
