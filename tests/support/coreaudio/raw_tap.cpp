/*
 * Builds a chain of process tap, aggregate device, I/O procedure and running device, giving up at
 * the first non-zero status. Handles of steps not reached keep their zero values, so the
 * destructor releases just what was made.
 */
#include "support/coreaudio/raw_tap.hpp"

#include <utility>

namespace vrn::test {

using namespace platform::coreaudio;

RawTap::RawTap(std::string name, AudioDeviceIOProc proc, void* client) {
  auto description = TapDescription::init_mono_global_tap_but_exclude_processes({});
  status_ = AudioHardwareCreateProcessTap(&description, &tap_);
  if (status_ != 0)
    return;
  // The aggregate finds its tap by this uid, not by the tap's object id.
  PropertyListDictionary sub_tap{{std::string(kAudioSubTapUIDKey), {description.uuid_string()}}};
  // Braced lists are evaluated left to right, so the uid is built before the name is moved from.
  PropertyListDictionary aggregate{
      {std::string(kAudioAggregateDeviceUIDKey), {name + ".agg"}},
      {std::string(kAudioAggregateDeviceNameKey), {std::move(name)}},
      {std::string(kAudioAggregateDeviceIsPrivateKey), {true}},
      {std::string(kAudioAggregateDeviceTapListKey), {PropertyListArray{{sub_tap}}}}};
  status_ = AudioHardwareCreateAggregateDevice(&aggregate, &device_);
  if (status_ != 0)
    return;
  status_ = AudioDeviceCreateIOProcID(device_, proc, client, &proc_);
  if (status_ != 0)
    return;
  status_ = AudioDeviceStart(device_, proc_);
  running_ = status_ == 0;
}

OSStatus RawTap::stop() {
  if (!running_)
    return 0;
  // Cleared first, so that the destructor does not stop the device again.
  running_ = false;
  return AudioDeviceStop(device_, proc_);
}

RawTap::~RawTap() {
  stop();
  if (proc_ != nullptr)
    AudioDeviceDestroyIOProcID(device_, proc_);
  if (device_ != 0)
    AudioHardwareDestroyAggregateDevice(device_);
  if (tap_ != 0)
    AudioHardwareDestroyProcessTap(tap_);
}

}  // namespace vrn::test
