// Texts as JSON strings in the form the store's lists and GitHub's query
// variables are written in: a quote and a backslash after a backslash,
// every byte below 0x20 as \u00xx in lower-case hex (no short forms such as
// \n), and every other byte as it is, so that a text that is not UTF-8 stays
// byte for byte what it was. The store's files hold this form; nlohmann's
// dump() writes another (short forms, and it refuses bytes that are not
// UTF-8), so the two are not interchangeable.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace service::sync {

// Appends `text` to `out` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// `text` as a JSON string, quotes included.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace service::sync
