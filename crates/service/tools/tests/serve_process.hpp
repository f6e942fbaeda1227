// The tool's `serve` as a child process of a test, for the tests that start
// servers themselves on loopback: started with a token in its environment,
// waited for until it listens, signalled, stopped and killed.
//
// Threads: one ServeProcess for one thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "serve_client.hpp"
#include "support/file_text.hpp"

extern char** environ;

namespace service::tools::testing {

// How long a server may take to start, or to stop once told.
inline constexpr std::chrono::milliseconds SERVE_WAIT{10'000};

using service::test::read_file;

// Writes `secret` and a newline to the file `secret` in `folder`, readable
// and writable by its owner alone; its path.
inline std::filesystem::path write_secret_file(
    const std::filesystem::path& folder, std::string_view secret) {
  std::filesystem::path file = folder / "secret";
  std::ofstream(file) << secret << '\n';
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  return file;
}

// The tool's `serve`, a child process with its standard error in a file.
class ServeProcess {
 public:
  explicit ServeProcess(std::string_view token) : token_(token) {}
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    if (pid_ > 0) kill_now();
  }

  // Starts it and waits until it listens; false with the log otherwise.
  ::testing::AssertionResult start(const std::vector<std::string>& arguments,
                                   const std::filesystem::path& log) {
    log_ = log;
    // The log goes on across restarts; this start's lines follow these.
    std::error_code ignored;
    const std::size_t before =
        std::filesystem::exists(log)
            ? static_cast<std::size_t>(std::filesystem::file_size(log, ignored))
            : 0;
    std::vector<std::string> args = {TOOL_PATH, "serve"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("GH_TOKEN=") &&
          !text.starts_with("GITHUB_TOKEN=")) {
        environment.emplace_back(text);
      }
    }
    environment.push_back("GH_TOKEN=" + token_);
    // Where systemd's LoadCredential= puts the token's and the secret's
    // files: never handed down to --on-change.
    environment.push_back(
        "CREDENTIALS_DIRECTORY=/run/credentials/serve.service");
    environment.push_back("no_proxy=*");
    environment.push_back("NO_PROXY=*");
    pid_ = spawn_logged(std::move(args), std::move(environment), log.string(),
                        true);
    if (pid_ < 0) return ::testing::AssertionFailure() << "not started";
    const auto until = std::chrono::steady_clock::now() + SERVE_WAIT;
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = read_file(log_);
      const std::size_t at = text.find("listening: ", before);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        const std::size_t first = text.find("(port ", at);
        const std::size_t second = text.find("(port ", first + 1);
        webhook_port_ =
            static_cast<std::uint16_t>(std::stoi(text.substr(first + 6)));
        admin_port_ =
            static_cast<std::uint16_t>(std::stoi(text.substr(second + 6)));
        return ::testing::AssertionSuccess();
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "serve ended:\n" << text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionFailure() << "serve did not listen:\n"
                                         << read_file(log_);
  }

  // SIGTERM, then its exit status (-1: killed after SERVE_WAIT).
  int terminate() {
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + SERVE_WAIT;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill_now();
    return -1;
  }

  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Sends `signal` (SIGSTOP, SIGCONT) to the running server.
  void signal(int signal) const { ::kill(pid_, signal); }

  [[nodiscard]] std::uint16_t webhook_port() const { return webhook_port_; }
  [[nodiscard]] std::uint16_t admin_port() const { return admin_port_; }
  [[nodiscard]] std::string log() const { return read_file(log_); }

 private:
  std::string token_;
  pid_t pid_{-1};
  std::filesystem::path log_;
  std::uint16_t webhook_port_{0};
  std::uint16_t admin_port_{0};
};

}  // namespace service::tools::testing
