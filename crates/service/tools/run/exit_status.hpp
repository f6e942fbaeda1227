// The exit statuses of recipient-ingest.
#pragma once

namespace service::tools {

inline constexpr int EXIT_OK = 0;           // done, and nothing to flag
inline constexpr int EXIT_CHANGES = 1;      // done; --fail-on-changes saw some
inline constexpr int EXIT_INPUT_ERROR = 2;  // usage or input error; no output

}  // namespace service::tools
