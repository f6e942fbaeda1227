// What the tests that damage a store on purpose read of an SQLite file's
// header, so that their damage lands on the pages they mean.
#pragma once

#include <cstddef>
#include <string_view>

namespace service::test {

// The page size that `file`'s header names (big-endian at byte 16; 1 stands
// for 65536), or 0 when `file` is too short to have a header.
[[nodiscard]] inline std::size_t sqlite_page_size(std::string_view file) {
  if (file.size() < 18) return 0;
  const std::size_t size = static_cast<unsigned char>(file[16]) * 256U +
                           static_cast<unsigned char>(file[17]);
  return size == 1 ? 65536 : size;
}

}  // namespace service::test
