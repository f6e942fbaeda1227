/*
 * Runs a shell command once for each queued document and logs how it ended. `submit` puts jobs on
 * a bounded queue under the mutex; the thread in `loop` takes them one at a time, gives each to
 * `run_command`, logs what `describe` makes of the outcome and may then call `handed_`.
 * `run_command` feeds the document through a pipe and waits for the shell, both against one
 * `Bound`, so time spent feeding leaves less for waiting. Stopping takes two flags: `stopping_`,
 * kept under the mutex, ends the queue, and the atomic `stop_now_` shortens the bound of a command
 * already running.
 */
#include "serve/on_change.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

extern char** environ;

namespace service::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After SIGTERM, the group's grace before SIGKILL.
constexpr milliseconds KILL_GRACE{1000};
// How often a wait looks whether the server is stopping.
constexpr milliseconds STOP_POLL{50};

// The command's bound: its timeout, or once the server stops, the stop's
// grace from then, whichever comes first.
class Bound {
 public:
  Bound(Clock::time_point deadline, const std::atomic<bool>* stopping,
        milliseconds stop_grace)
      : deadline_(deadline), stopping_(stopping), stop_grace_(stop_grace) {}
  // The first call that finds the flag set fixes the moment the grace counts from; without that,
  // each call would push the deadline further out. With a 60 s timeout and the stop seen at 10 s,
  // the result is 15 s; seen at 58 s, it stays 60 s.
  [[nodiscard]] Clock::time_point deadline() {
    if (stopping_ != nullptr && stopping_->load()) {
      if (!stop_seen_) stop_seen_ = Clock::now();
      return std::min(deadline_, *stop_seen_ + stop_grace_);
    }
    return deadline_;
  }
  // Milliseconds to wait at most before asking again.
  [[nodiscard]] int wait_ms() {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline() - Clock::now());
    // Never negative, since poll takes a negative timeout as endless. With a flag to watch, 30 s
    // left still gives 50 ms, so that a stop is noticed soon.
    return static_cast<int>(std::clamp<milliseconds::rep>(
        left.count(), 0,
        stopping_ != nullptr ? STOP_POLL.count() : 1'000'000'000));
  }
  [[nodiscard]] bool passed() { return Clock::now() >= deadline(); }

 private:
  Clock::time_point deadline_;
  const std::atomic<bool>* stopping_;
  milliseconds stop_grace_;
  std::optional<Clock::time_point> stop_seen_{};
};

// Writes what the command reads of `input` before it closes its end or the
// bound passes; a command that reads nothing must not hold the writer.
void feed(int fd, std::string_view input, Bound& bound) {
  while (!input.empty()) {
    if (bound.passed()) return;
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    const int polled = ::poll(&ready, 1, bound.wait_ms());
    if (polled < 0 && errno == EINTR) continue;
    // Nothing was writable in this slice: go round to look at the bound and the stop flag again.
    if (polled == 0) continue;
    if (polled < 0 || (ready.revents & (POLLERR | POLLHUP)) != 0) return;
    // The descriptor must be non-blocking: a document larger than the pipe's free room would
    // otherwise hold this thread past the bound. A write may be partial; if 4096 of 10000 bytes
    // go, 5904 stay for the next round.
    const ssize_t written = ::write(fd, input.data(), input.size());
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // EPIPE: it closed its standard input
    }
    input.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct Ended {
  bool seen{false};  // false: another waiter took its status
  int status{0};
};

// Waits for `pid` until `bound` passes; how it ended, or nothing yet.
std::optional<Ended> wait_until(pid_t pid, Bound& bound) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return Ended{true, status};
    // No such child to wait for any more: it is gone, but its status is unknown.
    if (done < 0 && errno != EINTR) return Ended{};
    // Looked at only after waitpid, so a command that has ended by the time the bound passes still
    // counts as ended.
    if (bound.passed()) return std::nullopt;
    ::usleep(2000);
  }
}
std::optional<Ended> wait_until(pid_t pid, Clock::time_point deadline) {
  Bound bound(deadline, nullptr, {});
  return wait_until(pid, bound);
}

}  // namespace

std::vector<std::string> environment_without(
    const std::vector<std::string>& withheld) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name ends at the first '=', and must match whole: withholding "TOKEN" drops "TOKEN=a=b"
    // but keeps "TOKEN_FILE=x".
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(withheld.begin(), withheld.end(), name) == withheld.end()) {
      out.emplace_back(text);
    }
  }
  return out;
}

CommandOutcome run_command(const std::string& command, std::string_view input,
                           const std::vector<std::string>& environment,
                           milliseconds timeout,
                           const std::atomic<bool>* stopping) {
  CommandOutcome outcome;
  int pipe_fds[2];
  // Close-on-exec keeps a child spawned meanwhile by another thread from inheriting the write end,
  // which would keep this command from seeing the end of its input.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    outcome.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return outcome;
  }
  // The child performs the file actions in the order added: the pipe must be on standard input
  // before everything from descriptor 3 up is closed.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  // Listening sockets and the store's files stay the server's alone.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A group of its own, so that a kill reaches what the shell started, and
  // signals as a fresh process has them.
  sigset_t none;
  // Ignored signals stay ignored across exec, so the SIGPIPE that `OnChange` ignores would stay
  // ignored in the command without this reset.
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(
      &attributes,
      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                         POSIX_SPAWN_SETSIGDEF));
  // Holds pointers into `environment`, whose strings must stay unchanged until the spawn; the list
  // ends with a null.
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string text = command;
  char* argv[] = {sh, dash_c, text.data(), nullptr};
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, sh, &actions, &attributes, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[0]);
  // posix_spawn returns its error number rather than setting errno.
  if (spawned != 0) {
    ::close(pipe_fds[1]);
    outcome.error =
        std::string("cannot start /bin/sh: ") + std::strerror(spawned);
    return outcome;
  }
  outcome.started = true;
  Bound bound(Clock::now() + timeout, stopping, STOP_GRACE);
  (void)::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  feed(pipe_fds[1], input, bound);
  ::close(pipe_fds[1]);
  // The write end is closed by now, so a command reading to the end of its input can finish.
  std::optional<Ended> ended = wait_until(pid, bound);
  if (!ended) {
    outcome.timed_out = true;
    (void)::kill(-pid, SIGTERM);
    // The group's id is the shell's pid, hence the negative pid in the kills. `bound` has already
    // passed, so this wait needs a deadline of its own.
    ended = wait_until(pid, Clock::now() + KILL_GRACE);
    // What the shell started goes too, whether the shell went or not.
    (void)::kill(-pid, SIGKILL);
    if (!ended)
      ended = wait_until(pid, Clock::now() + std::chrono::seconds(10));
  }
  // When the status was not seen, both `exit_code` and `signal` stay empty.
  if (ended && ended->seen && WIFEXITED(ended->status)) {
    outcome.exit_code = WEXITSTATUS(ended->status);
  }
  if (ended && ended->seen && WIFSIGNALED(ended->status)) {
    outcome.signal = WTERMSIG(ended->status);
  }
  return outcome;
}

std::string describe(const CommandOutcome& outcome, milliseconds timeout) {
  if (!outcome.started) return outcome.error;
  // Tested before the exit status, because a shell that exits on SIGTERM has both set.
  if (outcome.timed_out) {
    return timeout < std::chrono::seconds(1)
               ? "killed after " + std::to_string(timeout.count()) + " ms"
               : "killed after " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::seconds>(
                             timeout)
                             .count()) +
                     " s";
  }
  if (outcome.exit_code)
    return "exit status " + std::to_string(*outcome.exit_code);
  if (outcome.signal)
    return "killed by signal " + std::to_string(*outcome.signal);
  return "ended unseen";
}

// The environment is copied once, here. The queue's limit is at least 1, because with 0 `submit`
// would take the front of an empty queue.
OnChange::OnChange(std::string command, std::vector<std::string> withheld,
                   ServeLog log, milliseconds timeout, std::size_t max_queued)
    : command_(std::move(command)),
      environment_(environment_without(withheld)),
      log_(log),
      timeout_(timeout),
      max_queued_(std::max<std::size_t>(max_queued, 1)) {
  // A command that closes its input early would otherwise end the server.
  std::signal(SIGPIPE, SIG_IGN);
  thread_ = std::thread([this] { loop(); });
}

OnChange::~OnChange() { stop(); }

void OnChange::on_handed(std::function<void(std::int64_t run)> handed) {
  // Set without the mutex, and `loop` reads it without one too; it is the lock taken by a later
  // `submit` that makes it visible to the thread.
  handed_ = std::move(handed);
}

void OnChange::submit(std::int64_t run, std::string document) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The job being run has left the queue and does not count. With a limit of 16, a 17th waiting
    // document pushes out the oldest.
    if (queue_.size() >= max_queued_) {
      log_.write(LogPriority::Warning,
                 "on-change: run " + std::to_string(queue_.front().run) +
                     "'s document dropped, " + std::to_string(queue_.size()) +
                     " waiting already");
      queue_.pop_front();
    }
    queue_.push_back({run, std::move(document)});
  }
  wake_.notify_one();
}

void OnChange::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (!stopping_ && !queue_.empty()) {
      log_.write(LogPriority::Warning,
                 "on-change: stopping; the documents of runs " +
                     std::to_string(queue_.front().run) + " to " +
                     std::to_string(queue_.back().run) +
                     " not handed over (the change feed has them)");
    }
    // Set under the mutex so that `loop` cannot miss the wake-up between testing its condition and
    // going to sleep.
    stopping_ = true;
    queue_.clear();
  }
  stop_now_.store(true);
  wake_.notify_one();
  // Joined with the mutex released, since `loop` needs it to finish its last job. A later call
  // finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

std::size_t OnChange::finished() const {
  const std::lock_guard lock(mutex_);
  return finished_;
}

void OnChange::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means that `stop` was called.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the mutex, so `submit` does not wait for the command.
    const CommandOutcome outcome =
        run_command(command_, job.document, environment_, timeout_, &stop_now_);
    log_.write(
        outcome.exit_code == 0 ? LogPriority::Info : LogPriority::Warning,
        "on-change: run " + std::to_string(job.run) + ": " +
            describe(outcome, timeout_));
    // A command killed may not have taken it all: the next start hands its
    // changes over again.
    if (handed_ && outcome.started && !outcome.timed_out) handed_(job.run);
    // Counted after the callback has returned, and also for commands that failed to start or were
    // killed.
    const std::lock_guard lock(mutex_);
    ++finished_;
  }
}

}  // namespace service::tools
