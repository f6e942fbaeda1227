// The exit statuses of recipient-ingest, and the one way a mode gives up.
#pragma once

#include <string_view>

namespace service::tools {

inline constexpr int EXIT_OK = 0;           // done, and nothing to flag
inline constexpr int EXIT_CHANGES = 1;      // done; --fail-on-changes saw some
inline constexpr int EXIT_INPUT_ERROR = 2;  // usage or input error; no output

// Writes `message` as one line to standard error and returns
// EXIT_INPUT_ERROR.
[[nodiscard]] int fail(std::string_view message);

}  // namespace service::tools
