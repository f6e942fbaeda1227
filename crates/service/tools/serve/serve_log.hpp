// The server's log on standard error: one line per event, no colours, as
// systemd's journal takes it; with `<N>` priority prefixes when standard
// error is the journal's stream (JOURNAL_STREAM names it).
//
// Threads: `write` may be called from any thread; each line is one write(2),
// so that lines from threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace service::tools {

// syslog's priorities, which the journal reads from the prefix.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

struct ServeLog {
  bool quiet{false};       // errors only
  bool priorities{false};  // `<N>` before each line

  // Standard error's log: priorities when it is the journal's stream.
  [[nodiscard]] static ServeLog standard_error(bool quiet);
  void write(LogPriority priority, std::string_view line) const;
};

// A field of a log line that came from a sender: cut past 120 bytes and
// quoted, so that none carries a line break or a terminal's escape; "-"
// when empty.
[[nodiscard]] std::string log_field(std::string_view text);

}  // namespace service::tools
