// A backend for tests: taps report a chosen format, any operation can be
// made to return a chosen status, blocks with chosen buffer lists and time
// stamps are delivered to the started I/O procedures on the calling thread,
// and the live objects and the calls made can be counted.
//
// One thread at a time: the test drives it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/coreaudio/hardware.hpp"

namespace vrn::platform::coreaudio {

class ScriptedBackend : public Backend {
 public:
  enum class Call {
    CreateProcessTap,
    DestroyProcessTap,
    GetPropertyData,
    CreateAggregateDevice,
    DestroyAggregateDevice,
    CreateIOProcID,
    DestroyIOProcID,
    Start,
    Stop,
    AddPropertyListener,
  };
  static std::string_view name(Call call);

  // Every later call of this kind returns `status` without doing anything
  // (kAudioHardwareNoError restores normal behaviour).
  void set_status(Call call, OSStatus status) { statuses_[call] = status; }
  // Listener registrations for `selector` return `status`.
  void set_listener_status(AudioObjectPropertySelector selector, OSStatus status) {
    listener_statuses_[selector] = status;
  }
  // What reading a tap's format gives: the status, and on success the format.
  void set_tap_format(OSStatus status, const AudioStreamBasicDescription& format) {
    format_status_ = status;
    format_ = format;
  }

  // Calls every started I/O procedure with this block; returns how many ran.
  int deliver(const AudioBufferList* input, const AudioTimeStamp* input_time);
  // Calls the listeners registered for `selector` on the system object.
  int notify(AudioObjectPropertySelector selector);

  int live_taps() const { return static_cast<int>(taps_.size()); }
  int live_aggregate_devices() const { return static_cast<int>(devices_.size()); }
  int live_io_procs() const;
  int running_io_procs() const;
  int listener_count(AudioObjectPropertySelector selector) const;
  const std::vector<Call>& calls() const { return calls_; }
  const std::optional<PropertyListDictionary>& last_aggregate_description() const {
    return last_aggregate_description_;
  }
  const std::optional<TapDescription>& last_tap_description() const {
    return last_tap_description_;
  }

  OSStatus create_process_tap(const TapDescription& description, AudioObjectID* out_tap) override;
  OSStatus destroy_process_tap(AudioObjectID tap) override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t qualifier_size, const void* qualifier,
                             std::uint32_t* io_data_size, void* out_data) override;
  OSStatus create_aggregate_device(const PropertyListDictionary& description,
                                   AudioObjectID* out_device) override;
  OSStatus destroy_aggregate_device(AudioObjectID device) override;
  OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                             AudioDeviceIOProcID* out_proc_id) override;
  OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc_id) override;
  OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc_id) override;
  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc_id) override;
  OSStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerProc listener,
                                 void* client_data) override;

 private:
  struct Proc {
    AudioDeviceIOProc proc;
    void* client_data;
    bool running = false;
  };
  struct Device {
    std::vector<std::unique_ptr<Proc>> procs;
  };
  struct Listener {
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client_data;
  };

  // Logs the call and returns the status scripted for it.
  OSStatus enter(Call call);
  Proc* find_proc(AudioObjectID device, AudioDeviceIOProcID proc_id);

  std::map<Call, OSStatus> statuses_;
  std::map<AudioObjectPropertySelector, OSStatus> listener_statuses_;
  OSStatus format_status_ = kAudioHardwareNoError;
  AudioStreamBasicDescription format_{48000.0,
                                      kAudioFormatLinearPCM,
                                      kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                      4,
                                      1,
                                      4,
                                      1,
                                      32,
                                      0};
  AudioObjectID next_id_ = 100;
  std::map<AudioObjectID, std::string> taps_;  // id → UUID
  std::map<AudioObjectID, Device> devices_;
  std::vector<Listener> listeners_;
  std::vector<Call> calls_;
  std::optional<PropertyListDictionary> last_aggregate_description_;
  std::optional<TapDescription> last_tap_description_;
};

}  // namespace vrn::platform::coreaudio
