// --on-change: a command of the operator's, run through /bin/sh -c with each
// run's JSON document on its standard input, one run at a time, on a thread
// of its own, so that runs never wait for it. Its environment is the
// server's without the variables named as withheld (the token's), its exit
// status is logged, and one that outlives its bound is killed, with the
// processes it started.
//
// Threads: `submit` and `stop` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve/serve_log.hpp"

namespace service::tools {

// How one command ended.
struct CommandOutcome {
  bool started{false};             // false: it could not be started (`error`)
  std::optional<int> exit_code{};  // it exited, with this status
  std::optional<int> signal{};     // it was ended by this signal
  bool timed_out{false};           // killed for passing its bound
  std::string error{};             // why it could not start
};

// Runs `command` with /bin/sh -c, `input` on its standard input (a command
// that reads none of it is not held up by it), in a process group of its
// own with `environment` ("NAME=value" each) and no other open descriptor
// but standard output and error. Past `timeout` the group gets SIGTERM, a
// second later SIGKILL; so it does STOP_GRACE after `stopping` (when given)
// turns true, if that comes first. Blocks until the command is gone.
[[nodiscard]] CommandOutcome run_command(
    const std::string& command, std::string_view input,
    const std::vector<std::string>& environment,
    std::chrono::milliseconds timeout,
    const std::atomic<bool>* stopping = nullptr);

// How long a command in hand may go on once the server stops: a stop ends
// within this and the kill's grace, whatever the command does.
inline constexpr std::chrono::milliseconds STOP_GRACE{std::chrono::seconds(5)};

// This process's environment without the variables named in `withheld`.
[[nodiscard]] std::vector<std::string> environment_without(
    const std::vector<std::string>& withheld);

// "exit status 0", "killed by signal 9", "killed after 60 s", ...
[[nodiscard]] std::string describe(const CommandOutcome& outcome,
                                   std::chrono::milliseconds timeout);

class OnChange {
 public:
  // The variables in `withheld` never reach the command. At most
  // `max_queued` documents wait; past that the oldest waiting one is
  // dropped (and the drop logged): the store's change feed still has it.
  // Each command's end is logged on `log`.
  OnChange(std::string command, std::vector<std::string> withheld,
           ServeLog log = {},
           std::chrono::milliseconds timeout = std::chrono::seconds(60),
           std::size_t max_queued = 16);
  OnChange(const OnChange&) = delete;
  OnChange& operator=(const OnChange&) = delete;
  ~OnChange();  // as `stop`

  // Called on the runner's thread with each run whose command took its
  // document and ended by itself (any exit status), in order. Set before the
  // first `submit`.
  void on_handed(std::function<void(std::int64_t run)> handed);

  // Queues the document of run `run`; returns at once.
  void submit(std::int64_t run, std::string document);

  // Lets the command in hand finish within STOP_GRACE (then kills it),
  // drops the queued ones, saying so in the log, and joins the thread.
  // Idempotent.
  void stop();

  // Commands finished so far (for tests).
  [[nodiscard]] std::size_t finished() const;

 private:
  struct Job {
    std::int64_t run{0};
    std::string document{};
  };
  void loop();

  std::string command_;
  std::vector<std::string> environment_;
  ServeLog log_;
  std::chrono::milliseconds timeout_;
  std::size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t finished_{0};
  bool stopping_{false};
  std::atomic<bool> stop_now_{false};
  std::function<void(std::int64_t)>
      handed_{};  // the command in hand's bound shrinks
  std::thread thread_;
};

}  // namespace service::tools
