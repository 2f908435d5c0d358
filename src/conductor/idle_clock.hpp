// The idle clock: since when (whole seconds since the UNIX epoch) no session
// has been active. 0 means not set, and the helper then never quits by
// itself. Main thread only.
#pragma once

#include <cstdint>

namespace vrn::conductor {

struct App;

inline std::uint64_t IDLE_SINCE = 0;

// Whole seconds since the epoch on the app's wall clock; 0 before the epoch.
std::uint64_t now_unix_secs(const App& app);

// Restarts the idle clock from now.
void touch_idle(const App& app);

}  // namespace vrn::conductor
