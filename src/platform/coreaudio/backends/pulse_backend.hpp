// The hardware layer on a PulseAudio (or PipeWire pulse) server:
//   process tap        the default sink's monitor at creation time, one
//                      channel of float32 at the sink's rate
//   tap format         that rate, 1 channel, packed float32
//   aggregate device   the tap named in its "taps" list
//   I/O procedure      a record stream on the monitor, fixed to it, started
//                      by AudioDeviceStart and closed by AudioDeviceStop;
//                      called on the libpulse event thread with one buffer
//                      and a time stamp whose sample time counts the
//                      stream's own samples (losses show as jumps) and whose
//                      host time is CLOCK_MONOTONIC from the same timeline
//   listeners          default output/input device on the system object,
//                      fired by server change events that changed the
//                      default sink/source name; the output one also when
//                      a started tap's monitor stream fails
// The connection is made on first use and made again after the server went
// away, so a rebuild after a server restart works.
#pragma once

#include <memory>

#include "platform/coreaudio/hardware.hpp"

namespace vrn::platform::coreaudio {

std::shared_ptr<Backend> make_pulse_backend();

}  // namespace vrn::platform::coreaudio
