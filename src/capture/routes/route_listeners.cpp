/*
 * Turns Core Audio's notices of a changed default output or input device into route-change flags.
 * Installation registers one listener procedure for both properties, and each notice ends in a
 * single raise_route_change call. The procedure rebuilds nothing itself.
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
    // The client data is null because the listener reads no context, so no object has to outlive
    // the registration.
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
  // A failed registration is printed and not thrown, so call_once counts it as done either way.
  std::call_once(INSTALLED, register_route_listeners);
}

OSStatus route_listener(AudioObjectID, std::uint32_t address_count,
                        const AudioObjectPropertyAddress* addresses, void*) {
  // Which default changed decides which capture the rebuild replaces; an
  // address list that names neither replaces both.
  std::uint8_t routes = 0;
  // One notice may list several addresses, so their bits are combined. A null list skips the loop
  // and leaves 0.
  for (std::uint32_t i = 0; addresses != nullptr && i < address_count; ++i) {
    if (addresses[i].mSelector == kAudioHardwarePropertyDefaultOutputDevice)
      routes |= runtime::kOutputRoute;
    if (addresses[i].mSelector == kAudioHardwarePropertyDefaultInputDevice)
      routes |= runtime::kInputRoute;
  }
  runtime::raise_route_change(routes);
  return 0;
}

}  // namespace vrn::capture::routes
