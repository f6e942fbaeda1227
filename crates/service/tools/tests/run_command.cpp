/*
 * Starts a program with posix_spawnp, collects its stdout and stderr through two pipes and waits
 * for it, all under one deadline. run_command sets up the child's folder, streams and process
 * group, drain reads until both pipes end or time is up, and a polling waitpid loop then reaps the
 * child. If the deadline passes in either phase, the whole group gets SIGKILL and timed_out is
 * set.
 */
#include "run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

extern char** environ;

namespace service::tools::tool_test {
namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe until they are handed on or closed.
struct Pipe {
  int read_end{-1};
  int write_end{-1};
  Pipe() {
    std::array<int, 2> ends{};
    // O_CLOEXEC closes these ends in the child when it starts the program; the copies made on 1
    // and 2 by dup2 stay open, as they do not inherit the flag. If pipe2 fails, both ends stay -1,
    // which run_command checks.
    if (::pipe2(ends.data(), O_CLOEXEC) == 0) {
      read_end = ends[0];
      write_end = ends[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Resetting the end to -1 lets this be called again, as the destructor does after an early
  // close, without closing a number that was reused since.
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// The pointers lead into texts, which must outlive the result and stay unchanged meanwhile. The
// closing null marks the end of argv and envp for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  // A deadline in the past gives 0, because a negative timeout would make poll wait without limit.
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Reads both pipes until each reports its end, or until the deadline.
bool drain(Pipe& out, Pipe& err, Finished& result, Clock::time_point deadline) {
  std::array<char, 65536> buffer{};
  while (out.read_end >= 0 || err.read_end >= 0) {
    // poll skips negative descriptors, so a pipe that has ended can keep its place and index 0
    // still means out.
    std::array<pollfd, 2> fds{
        {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}}};
    const int ready =
        ::poll(fds.data(), fds.size(), milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      // A read of 0 comes only when every copy of the write end is closed, including those held by
      // processes the child started.
      if (got <= 0) {
        (i == 0 ? out : err).close_read();
        continue;
      }
      (i == 0 ? result.out : result.err)
          .append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> inherited_environment() {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    result.emplace_back(*entry);
  }
  return result;
}

Finished run_command(const Command& command) {
  Finished result;
  if (command.argv.empty()) return result;
  Pipe out;
  Pipe err;
  if (out.read_end < 0 || err.read_end < 0) return result;
  const std::string input =
      command.input.empty() ? "/dev/null" : command.input.string();
  const std::string folder = command.folder.string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  }
  // Opened after the change of folder, so a relative input is the folder's.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a timeout also ends what it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  // The spawn call takes pointers to non-const char, so it gets copies and the const command is
  // left alone.
  std::vector<std::string> argv_text = command.argv;
  std::vector<std::string> envp_text = command.environment;
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(envp_text);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes,
                                     argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent has to drop its own write ends, or the pipes would not report their end and drain
  // would run to the deadline.
  out.close_write();
  err.close_write();
  if (spawned != 0) {
    result.err = "cannot start " + command.argv[0];
    return result;
  }

  const Clock::time_point deadline = Clock::now() + command.limit;
  if (!drain(out, err, result, deadline)) {
    ::kill(-pid, SIGKILL);
    result.timed_out = true;
  }
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    // A child can close its output and go on running, so the deadline is checked here as well;
    // after a kill the loop only waits for the reaping.
    if (!result.timed_out && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      result.timed_out = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Death by a signal becomes 128 plus its number, as shells report it: SIGKILL is 9 and gives
  // 137.
  result.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                  : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                        : -1;
  return result;
}

}  // namespace service::tools::tool_test
