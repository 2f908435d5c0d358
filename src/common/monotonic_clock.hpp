#pragma once

#include <time.h>

#include <cstdint>

namespace vrn {

// Nanoseconds on CLOCK_MONOTONIC, the clock every capture instant is given on.
// Never allocates or blocks, so real-time callbacks may read it.
inline std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace vrn
