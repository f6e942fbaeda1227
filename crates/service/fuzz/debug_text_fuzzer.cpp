// The debug text of a transport error over an arbitrary payload: always
// valid UTF-8 without raw control bytes, and undoing its escapes gives the
// payload back byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "unescape.hpp"

namespace {

namespace gi = service::sync::github_ingest;

constexpr std::string_view PREFIX = "Transport(";
constexpr std::string_view SUFFIX = ")";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const std::string text = gi::debug_text(gi::Transport{payload});

  FUZZ_CHECK(service::fuzz::is_valid_utf8(text));
  // Round trips alone would pass a quoting that let control bytes through.
  FUZZ_CHECK(std::none_of(text.begin(), text.end(), [](char byte) {
    return static_cast<unsigned char>(byte) < 0x20 || byte == '\x7f';
  }));
  FUZZ_CHECK(text.starts_with(PREFIX) && text.ends_with(SUFFIX));
  const std::string_view quoted = std::string_view(text).substr(
      PREFIX.size(), text.size() - PREFIX.size() - SUFFIX.size());
  FUZZ_CHECK(quoted == gi::quote_debug(payload));
  FUZZ_CHECK(service::fuzz::unquote_debug(quoted) == payload);
  return 0;
}
