// Counts the heap bytes that a stretch of code allocates, through this
// executable's replacement of the global operator new and delete.
//
// Meant for one thread: the counts are process-wide and only kept while a
// `HeapWindow` is open, so the timed loops pay a single branch per call.
#pragma once

#include <cstddef>

namespace service::sync::github_ingest::bench {

// Opens a window on construction; `peak_growth` is the most that the live
// heap grew above its level at that moment, `growth` where it stands now.
// Sizes are the allocator's usable sizes, so rounding is counted too.
class HeapWindow {
 public:
  HeapWindow() noexcept;
  HeapWindow(const HeapWindow&) = delete;
  HeapWindow& operator=(const HeapWindow&) = delete;
  ~HeapWindow();

  [[nodiscard]] std::ptrdiff_t peak_growth() const noexcept;
  [[nodiscard]] std::ptrdiff_t growth() const noexcept;
};

}  // namespace service::sync::github_ingest::bench
