/*
 * Turns echo statistics or a forced request into a yes, which restarts both the tick count and the
 * cool-down.
 */
#include "ws/watchdog.hpp"

namespace vrn::ws {

bool Watchdog::shows_echo(const aec::AecStats& stats) {
  return stats.erle && *stats.erle <= 1.0 && stats.residual_max && *stats.residual_max >= 0.85;
}

bool Watchdog::on_tick(const aec::AecStats& stats, bool forced, WallTime now) {
  // One echo-free tick starts the count over: echo, none, echo gives 1, 0, 1.
  echo_ticks_ = shows_echo(stats) ? echo_ticks_ + 1 : 0;
  const bool echo_persists = echo_ticks_ >= 2 && wall_elapsed(last_reinit_, now) >= cooldown_;
  if (!forced && !echo_persists)
    return false;
  echo_ticks_ = 0;
  last_reinit_ = now;
  return true;
}

}  // namespace vrn::ws
