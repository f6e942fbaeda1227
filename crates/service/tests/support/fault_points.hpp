// Which points of a fault loop run. A fault loop fails the n-th call of an
// operation for every n from 1 to the calls of a run without faults; the
// build's stride (SERVICE_FAULT_LOOP_STRIDE, 1 unless a preset sets it)
// thins that out where each run costs many times more, under the
// sanitizers: the first and last few points and every stride-th between
// still run, and each checks the same property. The Release build keeps
// every point, so no call goes unfailed in CI.
#pragma once

#include <cstdint>

#ifndef SERVICE_FAULT_LOOP_STRIDE
#define SERVICE_FAULT_LOOP_STRIDE 1
#endif

namespace service::test {

inline constexpr std::int64_t FAULT_LOOP_STRIDE = SERVICE_FAULT_LOOP_STRIDE;
static_assert(FAULT_LOOP_STRIDE >= 1);

// Whether the point `n` (from 1) of a loop over `calls` calls runs; the
// point past the last (calls + 1), which checks that the operation then
// completes, always does.
[[nodiscard]] constexpr bool fault_point_runs(std::int64_t n,
                                              std::int64_t calls) {
  // The first calls open and lock, the last commit and sync: the points
  // where the paths of failure differ most from their neighbours'.
  constexpr std::int64_t EDGE = 4;
  return FAULT_LOOP_STRIDE == 1 || n <= EDGE || n > calls - EDGE ||
         n % FAULT_LOOP_STRIDE == 0;
}

// Whether every point runs.
[[nodiscard]] constexpr bool every_fault_point_runs() {
  return FAULT_LOOP_STRIDE == 1;
}

// The rounds of a loop over random moments (kills, say) of `full` rounds:
// all where every point runs, else a quarter, each checking the same.
[[nodiscard]] constexpr int fault_rounds(int full) {
  return every_fault_point_runs() ? full : (full + 3) / 4;
}

}  // namespace service::test
