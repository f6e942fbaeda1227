// The grammar check of JSON that a reader skips. simdjson's on-demand parser
// passes over a value that is not read without looking at its atoms and
// separators, so a snapshot with broken JSON in a member the tool ignores
// would be taken; walking such a member whole refuses it.
//
// A plain function over a value being read; serves the caller's thread.
#pragma once

#include <simdjson.h>

#include <string_view>

namespace service::tools {

// Between JSON tokens.
inline constexpr std::string_view JSON_SPACE = " \t\r\n";

// Deeper nesting in a member that is not read is refused rather than
// followed, so that checking it cannot exhaust the stack.
inline constexpr int MAX_IGNORED_DEPTH = 256;

// Whether `value`, found at nesting `depth` (1 for a member of the root), is
// well-formed JSON: SUCCESS, or simdjson's error for the first fault (a
// number off JSON's grammar is NUMBER_ERROR, nesting past MAX_IGNORED_DEPTH
// DEPTH_ERROR). Consumes the value.
[[nodiscard]] simdjson::error_code check_json(simdjson::ondemand::value value,
                                              int depth);

}  // namespace service::tools
