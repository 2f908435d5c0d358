/*
 * Passes hardware calls on to one backend shared by the whole process. A call first checks the
 * pointers it can't do without, then goes through with_backend, which takes its own reference to
 * the installed backend and runs the matching method on it. install_backend has to come first;
 * until then calls end in an error status. Object and procedure IDs go through unchecked, so
 * judging them is up to the backend.
 */
#include "platform/coreaudio/hardware.hpp"

#include <atomic>
#include <utility>

namespace vrn::platform::coreaudio {
namespace {

// Atomic because install_backend may swap the pointer while another thread loads it; empty until
// the first install.
std::atomic<std::shared_ptr<Backend>> g_backend;

// Runs `call` on the installed backend, or reports that there is none.
template <class Call>
OSStatus with_backend(Call&& call) {
  // This local copy keeps the backend alive until the call returns, even if install_backend
  // replaces it meanwhile. If it ends up as the last reference, the backend's destructor runs on
  // this thread.
  std::shared_ptr<Backend> backend = g_backend.load();
  if (!backend)
    return kAudioHardwareNotRunningError;
  return call(*backend);
}

}  // namespace

// Calls already under way finish on the backend they loaded. IDs handed out by that backend are
// not carried over to the new one.
void install_backend(std::shared_ptr<Backend> backend) {
  g_backend.store(std::move(backend));
}

OSStatus AudioHardwareCreateProcessTap(const TapDescription* description, AudioObjectID* out_tap) {
  // Checked before the backend is looked up, so a null pointer gives
  // kAudioHardwareIllegalOperationError even when none is installed.
  if (description == nullptr || out_tap == nullptr)
    return kAudioHardwareIllegalOperationError;
  return with_backend([&](Backend& b) { return b.create_process_tap(*description, out_tap); });
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  return with_backend([&](Backend& b) { return b.destroy_process_tap(tap); });
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier,
                                    std::uint32_t* io_data_size, void* out_data) {
  // out_data must be set too, so a caller can't pass null there to ask for the size alone. A null
  // qualifier is let through for the backend to judge.
  if (address == nullptr || io_data_size == nullptr || out_data == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  return with_backend([&](Backend& b) {
    return b.get_property_data(object, *address, qualifier_size, qualifier, io_data_size, out_data);
  });
}

OSStatus AudioHardwareCreateAggregateDevice(const PropertyListDictionary* description,
                                            AudioObjectID* out_device) {
  if (description == nullptr || out_device == nullptr)
    return kAudioHardwareIllegalOperationError;
  return with_backend(
      [&](Backend& b) { return b.create_aggregate_device(*description, out_device); });
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  return with_backend([&](Backend& b) { return b.destroy_aggregate_device(device); });
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_proc_id) {
  // client_data may be null, as it is only passed along.
  if (proc == nullptr || out_proc_id == nullptr)
    return kAudioHardwareIllegalOperationError;
  return with_backend(
      [&](Backend& b) { return b.create_io_proc_id(device, proc, client_data, out_proc_id); });
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  return with_backend([&](Backend& b) { return b.destroy_io_proc_id(device, proc_id); });
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  return with_backend([&](Backend& b) { return b.start(device, proc_id); });
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  return with_backend([&](Backend& b) { return b.stop(device, proc_id); });
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener,
                                        void* client_data) {
  if (address == nullptr || listener == nullptr)
    return kAudioHardwareIllegalOperationError;
  return with_backend(
      [&](Backend& b) { return b.add_property_listener(object, *address, listener, client_data); });
}

}  // namespace vrn::platform::coreaudio
