#pragma once
// Elapsed time for the debug log's accounts of how long a step took.

#include <chrono>

namespace hostservice::detail {

// Milliseconds from `start` to `end` (now, unless given).
inline double msSince(std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace hostservice::detail
