/*
 * Reads the replaceable wall clock in whole seconds and stamps IDLE_SINCE with it when the idle
 * time restarts.
 */
#include "conductor/idle_clock.hpp"

namespace vrn::conductor {

std::uint64_t now_unix_secs() {
  const auto since_epoch = wall_clock().time_since_epoch();
  if (since_epoch.count() < 0)
    return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void touch_idle() {
  IDLE_SINCE = now_unix_secs();
}

}  // namespace vrn::conductor
