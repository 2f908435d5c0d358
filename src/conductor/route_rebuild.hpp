// Rebuilds both captures inside the running session after the default
// output or input device changed; three failures in a row stop the session.
#pragma once

namespace vrn::conductor {

struct App;

// Main thread, first part of every tick: takes the route-change flag and,
// when it was set, rebuilds capture.
void route_tick(App& app);

}  // namespace vrn::conductor
