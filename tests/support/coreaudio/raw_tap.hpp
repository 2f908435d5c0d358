// A global mono tap in a private aggregate device, started with a caller's
// I/O procedure: the hardware layer's own calls, for tests and benchmarks
// that watch what a tap delivers beside (or without) the helper's capture.
#pragma once

#include <string>

#include "platform/coreaudio/hardware.hpp"

namespace vrn::test {

class RawTap {
 public:
  // `name` names the aggregate device (its uid is "<name>.agg").
  RawTap(std::string name, platform::coreaudio::AudioDeviceIOProc proc, void* client);
  // Stops the device and releases procedure, device and tap, in that order.
  ~RawTap();
  RawTap(const RawTap&) = delete;
  RawTap& operator=(const RawTap&) = delete;

  // 0 when the tap runs; otherwise the status of the step that failed.
  platform::coreaudio::OSStatus status() const { return status_; }
  // Stops the device early (its procedure is not called after this).
  platform::coreaudio::OSStatus stop();

 private:
  platform::coreaudio::OSStatus status_ = 0;
  platform::coreaudio::AudioObjectID tap_ = 0;
  platform::coreaudio::AudioObjectID device_ = 0;
  platform::coreaudio::AudioDeviceIOProcID proc_ = nullptr;
  bool running_ = false;
};

}  // namespace vrn::test
