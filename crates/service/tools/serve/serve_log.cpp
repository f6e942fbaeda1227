/*
 * Turns events into lines on standard error, for a reader there or for systemd's journal. Whether
 * the stream is the journal's is settled once, when the log is built, and copies of the log carry
 * the answer with them. Text that came from a sender is cut and quoted on its own, before a caller
 * joins it into a line.
 */
#include "serve/serve_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sync/github_ingest/text.hpp"

namespace service::tools {

std::string log_field(std::string_view text) {
  constexpr std::size_t MOST = 120;
  if (text.empty()) return "-";
  const bool cut = text.size() > MOST;
  std::string quoted =
      sync::github_ingest::quote_debug(cut ? text.substr(0, MOST) : text);
  if (cut) quoted += "...";
  return quoted;
}

ServeLog ServeLog::standard_error(bool quiet) {
  ServeLog log{.quiet = quiet};
  // systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it gave;
  // a child whose stderr was redirected elsewhere inherits it, so compare.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat seen {};
  if (stream != nullptr && ::fstat(STDERR_FILENO, &seen) == 0) {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) == 2) {
      log.priorities = device == seen.st_dev && inode == seen.st_ino;
    }
  }
  return log;
}

void ServeLog::write(LogPriority priority, std::string_view line) const {
  if (quiet && priority != LogPriority::Error) return;
  std::string text;
  // The 24 extra bytes hold the `<N>` prefix and the line break, so that the appends below need
  // not allocate again.
  text.reserve(line.size() + 24);
  if (priorities) {
    text.append("<").append(std::to_string(static_cast<int>(priority)));
    text.append(">");
  }
  text.append(line).append("\n");
  std::string_view rest = text;
  // write(2) may take only part of the text; the loop sends what is left.
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to say it
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace service::tools
