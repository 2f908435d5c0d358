#include "platform/coreaudio/backends/pulse_backend.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pulse/connection.hpp"
#include "platform/pulse/record_stream.hpp"

namespace vrn::platform::coreaudio {

// One I/O procedure registered on a device, with its stream while started.
struct IOProcRegistration {
  AudioObjectID device;
  AudioDeviceIOProc proc;
  void* client_data;
  std::unique_ptr<pulse::RecordStream> stream;
};

namespace {

using pulse::Connection;

// A snapshot taken when the tap is created: a later change of the default sink does not move the
// tap to another monitor.
struct Tap {
  std::string uuid;
  std::string monitor_source;
  std::uint32_t rate;
};

// Holds the tap by id, so start() can detect a tap that was destroyed meanwhile. The registrations
// are allocated one by one because their addresses serve as procedure ids and are captured by
// stream callbacks; they must not move when the vector grows.
struct Device {
  AudioObjectID tap;
  std::vector<std::unique_ptr<IOProcRegistration>> procs;
};

struct Listener {
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* client_data;
};

// Calls the procedure for one block: a one-buffer list and a time stamp with
// valid sample and host times. Runs on the event thread; allocates nothing.
void run_io_proc(const IOProcRegistration& registration, const pulse::RecordBlock& block) {
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = 1;
  list.mBuffers[0].mDataByteSize = static_cast<std::uint32_t>(block.samples.size_bytes());
  list.mBuffers[0].mData = const_cast<float*>(block.samples.data());
  AudioTimeStamp time{};
  time.mSampleTime = static_cast<double>(block.first_sample);
  // The host time is in nanoseconds as the block gives it, not in ticks to be scaled.
  time.mHostTime = static_cast<std::uint64_t>(block.start_ns);
  time.mRateScalar = 1.0;
  time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  registration.proc(registration.device, &time, &list, &time, nullptr, nullptr,
                    registration.client_data);
}

class PulseBackend final : public Backend {
 public:
  ~PulseBackend() override {
    // Without a connection no stream was ever started. Otherwise the streams must close under the
    // lock, which the implicit destruction of devices_ would not take.
    if (!connection_)
      return;
    Connection::Lock lock(*connection_);
    devices_.clear();
  }

  OSStatus create_process_tap(const TapDescription& description, AudioObjectID* out_tap) override {
    auto lock = connect();
    if (!lock)
      return kAudioHardwareNotRunningError;
    auto defaults = connection_->server_info();
    if (!defaults || defaults->sink_name.empty())
      return kAudioHardwareBadDeviceError;
    auto sink = connection_->sink_info(defaults->sink_name);
    if (!sink || sink->monitor_source_name.empty())
      return kAudioHardwareBadDeviceError;
    *out_tap = next_id_++;
    taps_[*out_tap] = Tap{description.uuid_string(), sink->monitor_source_name, sink->rate};
    return kAudioHardwareNoError;
  }

  OSStatus destroy_process_tap(AudioObjectID tap) override {
    return taps_.erase(tap) == 1 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
  }

  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t, const void*, std::uint32_t* io_data_size,
                             void* out_data) override {
    auto tap = taps_.find(object);
    if (tap == taps_.end())
      return kAudioHardwareBadObjectError;
    if (address.mSelector != kAudioTapPropertyFormat)
      return kAudioHardwareUnknownPropertyError;
    if (*io_data_size < sizeof(AudioStreamBasicDescription)) {
      return kAudioHardwareBadPropertySizeError;
    }
    // Mono packed floats: one frame per packet, so packet and frame are both 4 bytes, with 32 bits
    // per channel. It must match the single channel and the rate start() opens the stream with.
    AudioStreamBasicDescription format{static_cast<double>(tap->second.rate),
                                       kAudioFormatLinearPCM,
                                       kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                       sizeof(float),
                                       1,
                                       sizeof(float),
                                       1,
                                       32,
                                       0};
    std::memcpy(out_data, &format, sizeof format);
    *io_data_size = sizeof format;
    return kAudioHardwareNoError;
  }

  OSStatus create_aggregate_device(const PropertyListDictionary& description,
                                   AudioObjectID* out_device) override {
    auto tap = tap_named_in(description);
    if (!tap)
      return kAudioHardwareIllegalOperationError;
    *out_device = next_id_++;
    devices_[*out_device] = Device{*tap, {}};
    return kAudioHardwareNoError;
  }

  OSStatus destroy_aggregate_device(AudioObjectID device) override {
    auto found = devices_.find(device);
    if (found == devices_.end())
      return kAudioHardwareBadObjectError;
    // The caller may be running inside a callback of the very stream this would destroy, so the
    // event thread is refused.
    if (running_in_event_thread())
      return kAudioHardwareIllegalOperationError;
    auto lock = lock_if_connected();
    devices_.erase(found);
    return kAudioHardwareNoError;
  }

  OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                             AudioDeviceIOProcID* out_proc_id) override {
    auto found = devices_.find(device);
    if (found == devices_.end())
      return kAudioHardwareBadDeviceError;
    found->second.procs.push_back(
        std::make_unique<IOProcRegistration>(IOProcRegistration{device, proc, client_data, {}}));
    *out_proc_id = found->second.procs.back().get();
    return kAudioHardwareNoError;
  }

  OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc_id) override {
    Device* owner = owner_of(device, proc_id);
    if (owner == nullptr)
      return kAudioHardwareBadObjectError;
    if (running_in_event_thread())
      return kAudioHardwareIllegalOperationError;
    auto lock = lock_if_connected();
    std::erase_if(owner->procs, [&](const auto& owned) { return owned.get() == proc_id; });
    return kAudioHardwareNoError;
  }

  OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc_id) override {
    Device* owner = owner_of(device, proc_id);
    if (owner == nullptr)
      return kAudioHardwareBadObjectError;
    if (proc_id->stream)
      return kAudioHardwareNoError;
    auto tap_entry = taps_.find(owner->tap);
    if (tap_entry == taps_.end())
      return kAudioHardwareBadObjectError;
    const Tap& tap = tap_entry->second;
    auto lock = connect();
    if (!lock)
      return kAudioHardwareNotRunningError;
    pulse::RecordCallbacks callbacks;
    callbacks.on_block = [proc_id](const pulse::RecordBlock& block) {
      run_io_proc(*proc_id, block);
    };
    // The monitor's sink went away (or the server did): the output route
    // this tap followed is gone, whether or not the default's name changed
    // (a sink made again under the same name keeps it).
    callbacks.on_failure = [this](std::string_view) {
      notify(kAudioHardwarePropertyDefaultOutputDevice);
    };
    // The record stream's fragment also sets the latency of the sink the
    // user listens to: about 10.7 ms at 48 kHz on PulseAudio.
    auto stream = pulse::RecordStream::open(*connection_, tap.monitor_source, tap.rate, 1,
                                            std::move(callbacks));
    if (!stream)
      return kAudioHardwareBadDeviceError;
    if (auto started = (*stream)->start(); !started)
      return kAudioHardwareBadStreamError;
    proc_id->stream = std::move(*stream);
    return kAudioHardwareNoError;
  }

  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc_id) override {
    if (owner_of(device, proc_id) == nullptr)
      return kAudioHardwareBadObjectError;
    if (running_in_event_thread())
      return kAudioHardwareIllegalOperationError;
    auto lock = lock_if_connected();
    proc_id->stream.reset();
    return kAudioHardwareNoError;
  }

  OSStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerProc listener,
                                 void* client_data) override {
    if (object != kAudioObjectSystemObject)
      return kAudioHardwareBadObjectError;
    if (address.mSelector != kAudioHardwarePropertyDefaultOutputDevice &&
        address.mSelector != kAudioHardwarePropertyDefaultInputDevice) {
      return kAudioHardwareUnknownPropertyError;
    }
    auto lock = connect();
    if (!lock)
      return kAudioHardwareNotRunningError;
    // Only the first listener sets up the watch. The current names are read beforehand as the
    // baseline; with empty ones the first event could report both devices as changed. A failure
    // leaves watching_ false, so the next call tries again.
    if (!watching_) {
      auto defaults = connection_->server_info();
      if (!defaults)
        return kAudioHardwareNotRunningError;
      known_defaults_ = std::move(*defaults);
      if (!connection_->watch_server([this] { on_server_change(); })) {
        return kAudioHardwareNotRunningError;
      }
      watching_ = true;
    }
    listeners_.push_back({address, listener, client_data});
    return kAudioHardwareNoError;
  }

 private:
  // The connection's lock, after (re)connecting; empty when no server answers.
  std::unique_ptr<Connection::Lock> connect() {
    if (!connection_) {
      auto opened = Connection::open("Corvane Helper");
      if (!opened)
        return nullptr;
      connection_ = std::move(*opened);
    }
    auto lock = std::make_unique<Connection::Lock>(*connection_);
    // On failure the lock is released but connection_ stays, so a later call can try to reconnect
    // through it.
    if (!connection_->ensure_connected())
      return nullptr;
    return lock;
  }

  // Does not reconnect: closing a stream needs the lock, not a live server. A null result means no
  // connection was ever opened, so there is no stream to guard.
  std::unique_ptr<Connection::Lock> lock_if_connected() {
    if (!connection_)
      return nullptr;
    return std::make_unique<Connection::Lock>(*connection_);
  }

  bool running_in_event_thread() const { return connection_ && connection_->in_event_thread(); }

  // The device `device` when it holds `proc_id`; null otherwise.
  Device* owner_of(AudioObjectID device, AudioDeviceIOProcID proc_id) {
    auto found = devices_.find(device);
    if (found == devices_.end())
      return nullptr;
    for (const auto& proc : found->second.procs) {
      if (proc.get() == proc_id)
        return &found->second;
    }
    return nullptr;
  }

  std::optional<AudioObjectID> tap_named_in(const PropertyListDictionary& description) const {
    const auto* list = find_entry(description, kAudioAggregateDeviceTapListKey);
    const auto* taps = list ? std::get_if<PropertyListArray>(&list->value) : nullptr;
    // Exactly one tap is accepted: an empty list, two entries or a value of the wrong type gives
    // nothing, which create_aggregate_device reports as an illegal operation.
    if (taps == nullptr || taps->size() != 1)
      return std::nullopt;
    const auto* sub_tap = std::get_if<PropertyListDictionary>(&taps->front().value);
    const auto* uid = sub_tap ? find_entry(*sub_tap, kAudioSubTapUIDKey) : nullptr;
    const auto* uid_text = uid ? std::get_if<std::string>(&uid->value) : nullptr;
    if (uid_text == nullptr)
      return std::nullopt;
    for (const auto& [id, tap] : taps_) {
      if (tap.uuid == *uid_text)
        return id;
    }
    return std::nullopt;
  }

  // Event thread: a server change event. Only the default names matter.
  void on_server_change() {
    // The reply comes back on this same thread, so waiting for it here would block it forever; the
    // callback carries on when it arrives. A null info means the query failed, and the known names
    // stay.
    auto on_info = [](pa_context*, const pa_server_info* info, void* self) {
      if (info != nullptr)
        static_cast<PulseBackend*>(self)->compare_defaults(*info);
    };
    pa_operation* query = pa_context_get_server_info(connection_->context(), on_info, this);
    if (query != nullptr)
      pa_operation_unref(query);
  }

  void compare_defaults(const pa_server_info& info) {
    std::string sink = info.default_sink_name ? info.default_sink_name : "";
    std::string source = info.default_source_name ? info.default_source_name : "";
    // Both comparisons come before the names are overwritten, and the new names are stored before
    // listeners run. If the sink goes from A to B and the source stays, only the output listeners
    // are called; an event that changes neither calls nobody.
    bool output_changed = sink != known_defaults_.sink_name;
    bool input_changed = source != known_defaults_.source_name;
    known_defaults_ = {std::move(sink), std::move(source)};
    if (output_changed)
      notify(kAudioHardwarePropertyDefaultOutputDevice);
    if (input_changed)
      notify(kAudioHardwarePropertyDefaultInputDevice);
  }

  void notify(AudioObjectPropertySelector selector) {
    for (const auto& listener : listeners_) {
      // Matches on the selector alone; scope and element are not compared.
      if (listener.address.mSelector != selector)
        continue;
      listener.proc(kAudioObjectSystemObject, 1, &listener.address, listener.client_data);
    }
  }

  std::unique_ptr<Connection> connection_;
  // Taps and devices draw on one counter, so an id names one or the other and is not reused after
  // destruction: a first tap gets 100, a device made right after it 101.
  AudioObjectID next_id_ = 100;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Device> devices_;
  std::vector<Listener> listeners_;
  bool watching_ = false;
  pulse::ServerInfo known_defaults_;
};

}  // namespace

std::shared_ptr<Backend> make_pulse_backend() {
  return std::make_shared<PulseBackend>();
}

}  // namespace vrn::platform::coreaudio
