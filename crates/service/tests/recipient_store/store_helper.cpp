// A process that works on a store for the tests that need more than one
// process, or one that can be killed or limited:
//
//   store_helper churn STORE COUNT RUNS    RUNS whole runs, each to the next
//                                          generation of COUNT records
//   store_helper writer STORE BASE INDEX   the base export of BASE records
//                                          plus a recipient of its own
//   store_helper fill STORE COUNT BYTES    one run under a file-size limit
//   store_helper journal FILE COUNT BYTES  COUNT deliveries recorded in one
//                                          batch under a file-size limit
//   store_helper readonly STORE            open for writing as an unprivileged
//                                          user (when started as root)
//   store_helper make STORE                make a new store, nothing more
//
// Exits 0 when done, 2 with the error on standard error when the store
// refused, 1 on a usage error, 3 when `readonly` cannot reach the file.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "recipient_store/generations.hpp"
#include "sync/recipient_store.hpp"
#include "sync/recipient_store/delivery_journal.hpp"

namespace store = service::sync::recipient_store;

namespace {

int refused(const store::StoreError& error) {
  std::cerr << error << '\n';
  return 2;
}

// One whole run to `current`, computing its changes again when another run
// committed since its read.
int run_once(store::Store& s, const std::vector<store::Recipient>& current,
             const store::StoreState& state, std::string_view source) {
  // Only a writer that never commits should run this out: on a loaded
  // machine sanitized writers queue for minutes, and the tests are of the
  // order they commit in, not of how long they wait.
  auto session = s.begin_write(state, std::chrono::minutes(15));
  if (!session) return refused(session.error());
  const store::RunChanges changes =
      store::compute_changes(session->base(), current);
  const store::RunInfo info{
      .started_at =
          std::chrono::floor<std::chrono::milliseconds>(store::Clock::now()),
      .source = std::string(source)};
  if (auto applied = session->apply_whole(info, current, changes); !applied) {
    return refused(applied.error());
  }
  if (auto done = session->commit(); !done) return refused(done.error());
  return 0;
}

std::vector<store::Recipient> writer_list(std::size_t base, int index) {
  std::vector<store::Recipient> current = store::testing::generation(0, base);
  store::Recipient own =
      store::testing::make_record(1000000 + static_cast<std::size_t>(index), 0);
  own.recipient_key = "writer" + std::to_string(index);
  current.push_back(std::move(own));
  return current;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return 1;
  const std::string& mode = args[0];
  const std::string& path = args[1];

  if (mode == "readonly") {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      return 1;
    }
    // A folder on the way that this user cannot enter tells nothing.
    if (access(path.c_str(), R_OK) != 0) return 3;
    auto opened = store::Store::open(path);
    return opened ? 0 : refused(opened.error());
  }
  if (mode == "make") {
    auto made = store::Store::open(path, {.create = true});
    return made ? 0 : refused(made.error());
  }
  if (args.size() < 4) return 1;
  const auto number = std::strtoull(args[2].c_str(), nullptr, 10);
  const auto third = std::strtoull(args[3].c_str(), nullptr, 10);

  if (mode == "fill" || mode == "journal") {
    // The limit applies to each file the process writes; a write past it
    // fails with EFBIG instead of killing the process.
    // Only the soft limit, lifted again at exit, so that a coverage build's
    // counts, written after main returns, are written whole.
    std::signal(SIGXFSZ, SIG_IGN);
    static rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = third;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    limit.rlim_cur = before;
    std::atexit([] { (void)setrlimit(RLIMIT_FSIZE, &limit); });
  }
  if (mode == "journal") {
    auto journal = store::DeliveryJournal::open(path, std::chrono::seconds(5));
    if (!journal) return refused(journal.error());
    std::vector<store::Delivery> deliveries;
    for (unsigned long long i = 0; i < number; ++i) {
      deliveries.push_back(
          {.delivery_id = std::string(200, 'd') + std::to_string(i),
           .item_id = "PVTI_" + std::to_string(i),
           .action = "edited"});
    }
    auto recorded = journal->record_all(deliveries);
    return recorded ? 0 : refused(recorded.error());
  }
  auto opened = store::Store::open(path);
  if (!opened) return refused(opened.error());
  if (mode == "churn" || mode == "fill") {
    const auto runs = mode == "fill" ? 1 : third;
    for (unsigned long long r = 0; r < runs; ++r) {
      auto state = opened->read_state();
      if (!state) return refused(state.error());
      const auto next = static_cast<std::uint64_t>(state->last_run) + 1;
      const int status = run_once(
          *opened, store::testing::generation(next, number), *state, mode);
      if (status != 0) return status;
    }
    return 0;
  }
  if (mode == "writer") {
    auto state = opened->read_state();
    if (!state) return refused(state.error());
    return run_once(*opened, writer_list(number, static_cast<int>(third)),
                    *state, "writer" + args[3]);
  }
  return 1;
}
