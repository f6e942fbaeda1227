// `text` as a JSON string, quotes included: quotes, backslashes and control
// characters escaped (controls as \u00XX), every other byte as it is. What
// the tool's documents and GitHub's answers hold, for building them in
// tests and benchmarks. Pure; safe from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace service::test {

[[nodiscard]] inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace service::test
