/*
 * Reads the app's replaceable wall clock in whole seconds and stamps IDLE_SINCE with it.
 */
#include "conductor/idle_clock.hpp"

#include "conductor/app.hpp"

namespace vrn::conductor {

std::uint64_t now_unix_secs(const App& app) {
  const auto since_epoch = app.wall_clock().time_since_epoch();
  // A negative count cast to unsigned would become a huge time.
  if (since_epoch.count() < 0)
    return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void touch_idle(const App& app) {
  IDLE_SINCE = now_unix_secs(app);
}

}  // namespace vrn::conductor
