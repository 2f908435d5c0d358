// The wall clock as the session's rules read it: milliseconds since the Unix
// epoch. The stability rule and the watchdog's cool-down are measured on it.
#pragma once

#include <chrono>

namespace vrn::ws {

using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

inline WallTime wall_clock_now() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// `later` minus `earlier`, or zero when the wall clock has gone back.
inline std::chrono::milliseconds wall_elapsed(WallTime earlier, WallTime later) {
  return later > earlier ? later - earlier : std::chrono::milliseconds(0);
}

}  // namespace vrn::ws
