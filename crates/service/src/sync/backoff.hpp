// How long to wait before trying again after failures: the first wait after
// a success, doubled after each failure that follows, never above a cap.
// A plain value; each user keeps its own, on one thread.
#pragma once

#include <chrono>
#include <random>

namespace service::sync {

class Backoff {
 public:
  using milliseconds = std::chrono::milliseconds;

  // `first`: the wait after the first failure; `most`: the longest wait.
  constexpr Backoff(milliseconds first, milliseconds most) noexcept
      : first_(first), most_(most) {}

  // One failure more: the wait it calls for.
  constexpr milliseconds failed() noexcept {
    // `wait_ * 2 > most_`, asked without overflowing.
    wait_ = failures_ == 0 ? first_ : wait_ > most_ - wait_ ? most_ : wait_ * 2;
    ++failures_;
    return wait_;
  }

  // A success: the next failure waits `first` again.
  constexpr void reset() noexcept {
    failures_ = 0;
    wait_ = milliseconds(0);
  }

  // The failures since the last success.
  [[nodiscard]] constexpr int failures() const noexcept { return failures_; }

 private:
  milliseconds first_;
  milliseconds most_;
  milliseconds wait_{0};
  int failures_{0};
};

// `wait` and a random part below `spread` (at least a millisecond wide), so
// that clients failing together do not all try again at once.
[[nodiscard]] inline std::chrono::milliseconds with_jitter(
    std::chrono::milliseconds wait, std::chrono::milliseconds spread,
    std::minstd_rand& random) {
  const auto width = static_cast<unsigned long>(
      spread.count() > 1 ? spread.count() : std::chrono::milliseconds::rep{1});
  return wait +
         std::chrono::milliseconds(
             static_cast<std::chrono::milliseconds::rep>(random() % width));
}

}  // namespace service::sync
