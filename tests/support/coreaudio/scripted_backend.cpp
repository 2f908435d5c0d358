/*
 * Plays the audio hardware layer in memory, so that code using it can be run and made to fail on
 * demand. Each hardware call first passes through enter(), which records it and may return a
 * scripted status; after that it works on tables of taps, devices and listeners. Tests then use
 * deliver() and notify() to run the registered callbacks on their own thread, and the counters to
 * see what is still alive.
 */
#include "support/coreaudio/scripted_backend.hpp"

#include <cstring>

namespace vrn::platform::coreaudio {

std::string_view ScriptedBackend::name(Call call) {
  switch (call) {
    case Call::CreateProcessTap:
      return "AudioHardwareCreateProcessTap";
    case Call::DestroyProcessTap:
      return "AudioHardwareDestroyProcessTap";
    case Call::GetPropertyData:
      return "AudioObjectGetPropertyData";
    case Call::CreateAggregateDevice:
      return "AudioHardwareCreateAggregateDevice";
    case Call::DestroyAggregateDevice:
      return "AudioHardwareDestroyAggregateDevice";
    case Call::CreateIOProcID:
      return "AudioDeviceCreateIOProcID";
    case Call::DestroyIOProcID:
      return "AudioDeviceDestroyIOProcID";
    case Call::Start:
      return "AudioDeviceStart";
    case Call::Stop:
      return "AudioDeviceStop";
    case Call::AddPropertyListener:
      return "AudioObjectAddPropertyListener";
  }
  // The switch has no default, so compilers can warn about an enumerator without a name; this line
  // catches values outside the enumeration.
  return "?";
}

// The call is recorded before its status is looked up, so failed calls appear in the record too. A
// scripted status is not used up: it applies to later calls of the same kind as well.
OSStatus ScriptedBackend::enter(Call call) {
  calls_.push_back(call);
  auto scripted = statuses_.find(call);
  return scripted == statuses_.end() ? kAudioHardwareNoError : scripted->second;
}

// Counts stopped procedures too. Those of a destroyed device are gone with its entry.
int ScriptedBackend::live_io_procs() const {
  int count = 0;
  for (const auto& [id, device] : devices_)
    count += static_cast<int>(device.procs.size());
  return count;
}

int ScriptedBackend::running_io_procs() const {
  int count = 0;
  for (const auto& [id, device] : devices_) {
    for (const auto& proc : device.procs)
      count += proc->running ? 1 : 0;
  }
  return count;
}

int ScriptedBackend::listener_count(AudioObjectPropertySelector selector) const {
  int count = 0;
  for (const auto& listener : listeners_)
    count += listener.address.mSelector == selector ? 1 : 0;
  return count;
}

// Runs the started procedures before returning and reports how many ran, so 0 means that nobody
// was listening. A procedure may stop itself, which just changes a flag, but must not create or
// destroy procedures or devices, because these loops are walking the containers.
int ScriptedBackend::deliver(const AudioBufferList* input, const AudioTimeStamp* input_time) {
  int ran = 0;
  for (auto& [id, device] : devices_) {
    for (auto& proc : device.procs) {
      if (!proc->running)
        continue;
      // The input time also stands for the current time, and there is no output buffer or output
      // time.
      proc->proc(id, input_time, input, input_time, nullptr, nullptr, proc->client_data);
      ++ran;
    }
  }
  return ran;
}

int ScriptedBackend::notify(AudioObjectPropertySelector selector) {
  int ran = 0;
  for (const auto& listener : listeners_) {
    if (listener.address.mSelector != selector)
      continue;
    // The system object is the right source to name, since add_property_listener() refuses other
    // objects. One address is passed per call.
    listener.proc(kAudioObjectSystemObject, 1, &listener.address, listener.client_data);
    ++ran;
  }
  return ran;
}

OSStatus ScriptedBackend::create_process_tap(const TapDescription& description,
                                             AudioObjectID* out_tap) {
  // A scripted failure returns before anything is stored, so the caller's output id stays
  // untouched. The other calls follow the same pattern.
  if (OSStatus status = enter(Call::CreateProcessTap); status != kAudioHardwareNoError) {
    return status;
  }
  last_tap_description_ = description;
  *out_tap = next_id_++;
  // Taps and devices draw their ids from one counter, so a tap's id is not found among the
  // devices.
  taps_[*out_tap] = description.uuid_string();
  return kAudioHardwareNoError;
}

OSStatus ScriptedBackend::destroy_process_tap(AudioObjectID tap) {
  if (OSStatus status = enter(Call::DestroyProcessTap); status != kAudioHardwareNoError) {
    return status;
  }
  // erase() gives the number of entries removed: 1 the first time, 0 for an unknown or already
  // destroyed tap, which becomes a bad object error.
  return taps_.erase(tap) == 1 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus ScriptedBackend::get_property_data(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::uint32_t, const void*, std::uint32_t* io_data_size,
                                            void* out_data) {
  if (OSStatus status = enter(Call::GetPropertyData); status != kAudioHardwareNoError) {
    return status;
  }
  // Checks run from the object to the selector to the buffer size. The scripted format status
  // comes last, so it is seen only by a request that was otherwise valid.
  if (taps_.count(object) == 0)
    return kAudioHardwareBadObjectError;
  if (address.mSelector != kAudioTapPropertyFormat)
    return kAudioHardwareUnknownPropertyError;
  if (*io_data_size < sizeof(AudioStreamBasicDescription)) {
    return kAudioHardwareBadPropertySizeError;
  }
  if (format_status_ != kAudioHardwareNoError)
    return format_status_;
  // Copies the whole format once the size is known to suffice, then reports the bytes written
  // through the size argument.
  std::memcpy(out_data, &format_, sizeof format_);
  *io_data_size = sizeof format_;
  return kAudioHardwareNoError;
}

OSStatus ScriptedBackend::create_aggregate_device(const PropertyListDictionary& description,
                                                  AudioObjectID* out_device) {
  if (OSStatus status = enter(Call::CreateAggregateDevice); status != kAudioHardwareNoError) {
    return status;
  }
  last_aggregate_description_ = description;
  *out_device = next_id_++;
  // Indexing creates the entry, with no procedures yet.
  devices_[*out_device];
  return kAudioHardwareNoError;
}

OSStatus ScriptedBackend::destroy_aggregate_device(AudioObjectID device) {
  if (OSStatus status = enter(Call::DestroyAggregateDevice); status != kAudioHardwareNoError) {
    return status;
  }
  // Removing the entry also frees the procedures it owns, so their handles are no longer found.
  return devices_.erase(device) == 1 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus ScriptedBackend::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc,
                                            void* client_data, AudioDeviceIOProcID* out_proc_id) {
  if (OSStatus status = enter(Call::CreateIOProcID); status != kAudioHardwareNoError) {
    return status;
  }
  auto found = devices_.find(device);
  if (found == devices_.end())
    return kAudioHardwareBadDeviceError;
  // The handle given out is the address of the Proc. Holding it by pointer keeps that address
  // fixed while the vector grows.
  found->second.procs.push_back(std::make_unique<Proc>(Proc{proc, client_data}));
  *out_proc_id = reinterpret_cast<AudioDeviceIOProcID>(found->second.procs.back().get());
  return kAudioHardwareNoError;
}

// Compares addresses without reading through the handle, so a stale one gives null. A handle
// counts only together with its own device; paired with another device it is not found.
ScriptedBackend::Proc* ScriptedBackend::find_proc(AudioObjectID device,
                                                  AudioDeviceIOProcID proc_id) {
  auto found = devices_.find(device);
  if (found == devices_.end())
    return nullptr;
  for (auto& proc : found->second.procs) {
    if (reinterpret_cast<AudioDeviceIOProcID>(proc.get()) == proc_id)
      return proc.get();
  }
  return nullptr;
}

OSStatus ScriptedBackend::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  if (OSStatus status = enter(Call::DestroyIOProcID); status != kAudioHardwareNoError) {
    return status;
  }
  Proc* proc = find_proc(device, proc_id);
  if (proc == nullptr)
    return kAudioHardwareBadObjectError;
  // find_proc() has succeeded, so the device exists and indexing adds no entry. This frees the
  // Proc, after which the pointer must not be used.
  std::erase_if(devices_[device].procs, [&](const auto& owned) { return owned.get() == proc; });
  return kAudioHardwareNoError;
}

OSStatus ScriptedBackend::start(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  if (OSStatus status = enter(Call::Start); status != kAudioHardwareNoError)
    return status;
  Proc* proc = find_proc(device, proc_id);
  if (proc == nullptr)
    return kAudioHardwareBadObjectError;
  // Just a flag that deliver() reads, so starting twice has the same effect as once.
  proc->running = true;
  return kAudioHardwareNoError;
}

OSStatus ScriptedBackend::stop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  if (OSStatus status = enter(Call::Stop); status != kAudioHardwareNoError)
    return status;
  Proc* proc = find_proc(device, proc_id);
  if (proc == nullptr)
    return kAudioHardwareBadObjectError;
  proc->running = false;
  return kAudioHardwareNoError;
}

OSStatus ScriptedBackend::add_property_listener(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                AudioObjectPropertyListenerProc listener,
                                                void* client_data) {
  if (OSStatus status = enter(Call::AddPropertyListener); status != kAudioHardwareNoError) {
    return status;
  }
  // A second script, kept per selector, lets one listener fail while others register; the status
  // in enter() would fail them all. An entry of "no error" counts as none.
  if (auto scripted = listener_statuses_.find(address.mSelector);
      scripted != listener_statuses_.end() && scripted->second != kAudioHardwareNoError) {
    return scripted->second;
  }
  if (object != kAudioObjectSystemObject)
    return kAudioHardwareBadObjectError;
  listeners_.push_back({address, listener, client_data});
  return kAudioHardwareNoError;
}

}  // namespace vrn::platform::coreaudio
