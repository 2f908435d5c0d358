// Rebuilds the captures of the devices that changed inside the running
// session after the default output or input device changed; three failures
// in a row stop the session.
#pragma once

#include <cstdint>

namespace vrn::conductor {

struct App;
struct ActiveSession;

// Main thread, first part of every tick: takes the route-change flag and,
// when it was set, rebuilds capture.
void route_tick(App& app);

// Starts a new capture for each device in `routes` (runtime::kOutputRoute:
// the tap, kInputRoute: the microphone) and, once all of them run, puts them
// in place of the old ones and reinitialises the echo canceller. False, with
// the session's captures and canceller untouched, when one did not start.
bool replace_captures(ActiveSession& session, std::uint8_t routes);

}  // namespace vrn::conductor
