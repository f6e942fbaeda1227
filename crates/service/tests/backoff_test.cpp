/*
 * Checks the waits handed out after successive failures, their return to the start after a reset,
 * their behaviour near the largest representable value, and the bounds of the jitter added to a
 * wait.
 */
#include "sync/backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <vector>

namespace service::sync {
namespace {

using std::chrono::milliseconds;

// Takes the backoff by reference, so the failures stay counted in the caller's object and a later
// call carries on from them.
std::vector<long long> waits(Backoff& backoff, int failures) {
  std::vector<long long> out;
  for (int i = 0; i < failures; ++i) out.push_back(backoff.failed().count());
  return out;
}

TEST(Backoff, DoublesUpToItsCapAndStartsAgainAfterASuccess) {
  Backoff backoff(milliseconds(1000), milliseconds(5000));
  // The fourth wait would be 8000 by doubling, so the cap of 5000 takes over and holds.
  EXPECT_EQ(waits(backoff, 5),
            (std::vector<long long>{1000, 2000, 4000, 5000, 5000}));
  EXPECT_EQ(backoff.failures(), 5);
  backoff.reset();
  EXPECT_EQ(backoff.failures(), 0);
  EXPECT_EQ(waits(backoff, 2), (std::vector<long long>{1000, 2000}));
}

TEST(Backoff, ACapNearTheLargestWaitDoesNotOverflow) {
  constexpr auto LARGEST = std::numeric_limits<milliseconds::rep>::max();
  Backoff backoff(milliseconds(LARGEST / 3), milliseconds(LARGEST));
  // Doubling the second wait would give about four thirds of LARGEST, which the type cannot hold.
  EXPECT_EQ(waits(backoff, 3),
            (std::vector<long long>{LARGEST / 3, LARGEST / 3 * 2, LARGEST}));
}

TEST(Backoff, JitterStaysBelowItsSpread) {
  // A fixed seed gives the same draws on each run.
  std::minstd_rand random(7);
  for (int i = 0; i < 200; ++i) {
    const milliseconds wait =
        with_jitter(milliseconds(100), milliseconds(50), random);
    ASSERT_GE(wait, milliseconds(100));
    ASSERT_LT(wait, milliseconds(150));
  }
  // No spread: no jitter, and no division by zero.
  EXPECT_EQ(with_jitter(milliseconds(100), milliseconds(0), random),
            milliseconds(100));
}

}  // namespace
}  // namespace service::sync
