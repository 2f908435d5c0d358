/*
 * Subscribes one callback to two system-wide device properties and reduces their notifications to
 * a single flag. Installation goes through a once guard, while the registration itself can also be
 * called directly. The callback does no rebuilding itself, which keeps it short on whichever
 * thread it arrives.
 */
#include "capture/routes/route_listeners.hpp"

#include <cstdio>
#include <mutex>

#include "common/diag.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "runtime/capture_counters.hpp"

namespace vrn::capture::routes {
namespace {

using namespace platform::coreaudio;

std::once_flag INSTALLED;

}  // namespace

void register_route_listeners() {
  for (AudioObjectPropertySelector selector :
       {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice}) {
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    OSStatus status = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address,
                                                     &route_listener, nullptr);
    if (status != 0) {
      char line[96];
      std::snprintf(line, sizeof line, "route listener install failed: OSStatus %d (sel 0x%x)",
                    static_cast<int>(status), static_cast<unsigned>(selector));
      diag::line(line);
    }
  }
}

void install_route_listeners() {
  // Registration reports failures without throwing, so the guard counts as spent even if a
  // listener was refused.
  std::call_once(INSTALLED, register_route_listeners);
}

OSStatus route_listener(AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*, void*) {
  // Both properties share this flag, so several changes before it is next read merge into one
  // request.
  runtime::ROUTE_CHANGED.store(true, std::memory_order_relaxed);
  return 0;
}

}  // namespace vrn::capture::routes
