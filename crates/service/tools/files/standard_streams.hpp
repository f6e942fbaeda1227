// Standard input, output and error as the tool was started with them. A
// descriptor among 0, 1 and 2 left closed would be the next file the tool
// opens, so that a snapshot became standard output or a previous snapshot
// standard input; each closed one is given /dev/null instead.
//
// Called once, at the start of main, before any other thread exists.
#pragma once

#include <expected>

namespace service::tools {

// Which of the standard descriptors were closed at start.
struct ClosedStreams {
  bool input{false};
  bool output{false};
  bool error{false};
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Fails
// with the errno of that open; then the process must not open anything.
[[nodiscard]] std::expected<ClosedStreams, int> reopen_closed_streams();

}  // namespace service::tools
