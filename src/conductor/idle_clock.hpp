// The idle clock: since when (whole seconds since the UNIX epoch) no session
// has been active. 0 means not set, and the helper then never quits by
// itself. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>

namespace vrn::conductor {

inline std::uint64_t IDLE_SINCE = 0;

// The wall clock the idle clock reads; tests put their own in its place.
inline std::chrono::system_clock::time_point (*wall_clock)() = &std::chrono::system_clock::now;

// Whole seconds since the epoch on `wall_clock`; 0 before the epoch.
std::uint64_t now_unix_secs();

// Restarts the idle clock from now.
void touch_idle();

}  // namespace vrn::conductor
