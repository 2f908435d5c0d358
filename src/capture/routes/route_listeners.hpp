// Route-change listeners: default output and input device changes on the
// system object raise ROUTE_CHANGED; the periodic tick rebuilds capture.
#pragma once

#include <cstdint>

#include "platform/coreaudio/types.hpp"

namespace vrn::capture::routes {

// Registers both listeners the first time it is called in the process;
// later calls return at once. A failed registration prints one line and is
// not retried. Main thread.
void install_route_listeners();

// Registers both listeners now, output first; a failure is printed and the
// next one is still tried. The body of the first install_route_listeners().
void register_route_listeners();

// The listener procedure: notes the changed default devices the addresses
// name and raises ROUTE_CHANGED; returns 0. Any thread.
platform::coreaudio::OSStatus route_listener(
    platform::coreaudio::AudioObjectID object, std::uint32_t address_count,
    const platform::coreaudio::AudioObjectPropertyAddress* addresses, void* client_data);

}  // namespace vrn::capture::routes
