// A fresh, empty folder for one test under the system's temporary folder.
// Its name is `prefix`, the process id and a count, so that tests running
// side by side (one process each under ctest -j) never share one. Safe to
// call from any thread; the caller removes the folder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace service::test {

[[nodiscard]] inline std::filesystem::path fresh_folder(
    std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (std::string(prefix) + std::to_string(::getpid()) + "_" +
       std::to_string(counter++));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace service::test
