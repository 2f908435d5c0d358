// The hardware operations the capture code calls, each forwarded to the
// backend installed for the process: PulseAudio in the helper, a scripted
// backend in tests. With no backend installed every call fails with
// kAudioHardwareNotRunningError.
//
// Creation, destruction, start, stop and listener registration are
// main-thread calls. I/O procedures run on the backend's audio thread;
// listener procedures on its notification thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/coreaudio/property_list.hpp"
#include "platform/coreaudio/tap_description.hpp"
#include "platform/coreaudio/types.hpp"

namespace vrn::platform::coreaudio {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual OSStatus create_process_tap(const TapDescription& description,
                                      AudioObjectID* out_tap) = 0;
  virtual OSStatus destroy_process_tap(AudioObjectID tap) = 0;
  virtual OSStatus get_property_data(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     std::uint32_t qualifier_size, const void* qualifier,
                                     std::uint32_t* io_data_size, void* out_data) = 0;
  virtual OSStatus create_aggregate_device(const PropertyListDictionary& description,
                                           AudioObjectID* out_device) = 0;
  virtual OSStatus destroy_aggregate_device(AudioObjectID device) = 0;
  virtual OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc,
                                     void* client_data, AudioDeviceIOProcID* out_proc_id) = 0;
  virtual OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;
  virtual OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;
  virtual OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;
  virtual OSStatus add_property_listener(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         AudioObjectPropertyListenerProc listener,
                                         void* client_data) = 0;
};

// Makes `backend` the one the operations below use (nullptr: none).
void install_backend(std::shared_ptr<Backend> backend);

OSStatus AudioHardwareCreateProcessTap(const TapDescription* description, AudioObjectID* out_tap);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier,
                                    std::uint32_t* io_data_size, void* out_data);
OSStatus AudioHardwareCreateAggregateDevice(const PropertyListDictionary* description,
                                            AudioObjectID* out_device);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_proc_id);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id);
OSStatus AudioObjectAddPropertyListener(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener,
                                        void* client_data);

}  // namespace vrn::platform::coreaudio
