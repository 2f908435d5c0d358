// The periodic tick (capture rebuild, then idle quit) and the dialog shown
// when the user opens the running helper again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace vrn::conductor {

struct App;

inline constexpr std::chrono::milliseconds kTickPeriod{2000};

// Async runtime, never ends: every `period` (counted from the previous
// post) posts idle_tick to the main thread.
boost::asio::awaitable<void> tick_loop(App& app, std::chrono::milliseconds period = kTickPeriod);

// Main thread. Runs the route part of the tick, then quits the helper when
// no session is active and the idle limit has passed.
void idle_tick(App& app);

// Main thread. Says what the helper is doing and offers to quit; blocks
// until answered. Does nothing while its dialog is already open.
void on_reopen(App& app);

}  // namespace vrn::conductor
