#include "capture/tap/tap.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/identity.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "runtime/capture_counters.hpp"

namespace vrn::capture::tap {
namespace {

using namespace platform::coreaudio;

constexpr std::uint32_t kFallbackRate = 48000;
constexpr std::uint16_t kFallbackChannels = 1;

std::string status_text(const char* call, OSStatus status) {
  return std::string(call) + " failed: OSStatus " + std::to_string(status);
}

struct TapFormat {
  std::uint32_t rate;
  std::uint16_t channels;
};

// The tap's rate and channel count; 48000 Hz mono when the format cannot be
// read or makes no sense. A rate beyond 32 bits counts as nonsense, since it
// cannot be truncated to one.
TapFormat read_tap_format(AudioObjectID tap) {
  AudioObjectPropertyAddress address{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  AudioStreamBasicDescription format{};
  std::uint32_t size = sizeof format;
  OSStatus status = AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &format);
  bool valid = status == kAudioHardwareNoError && format.mSampleRate > 0 &&
               format.mSampleRate < 4294967296.0 && format.mChannelsPerFrame != 0;
  if (!valid)
    return {kFallbackRate, kFallbackChannels};
  auto channels = static_cast<std::uint16_t>(format.mChannelsPerFrame);
  return {static_cast<std::uint32_t>(format.mSampleRate),
          channels == 0 ? std::uint16_t{1} : channels};
}

PropertyListDictionary aggregate_description(const std::string& tap_uuid) {
  PropertyListDictionary sub_tap{{std::string(kAudioSubTapUIDKey), {tap_uuid}}};
  return {
      {std::string(kAudioAggregateDeviceUIDKey), {aggregate_device_uid()}},
      {std::string(kAudioAggregateDeviceNameKey), {std::string(kAggregateDeviceName)}},
      {std::string(kAudioAggregateDeviceIsPrivateKey), {true}},
      {std::string(kAudioAggregateDeviceTapListKey), {PropertyListArray{{std::move(sub_tap)}}}},
  };
}

// Owns one object the hardware layer made: `Release` runs once, when the
// owner goes, for an object that was adopted. Teardown statuses are ignored:
// there is nothing left to do about them.
template <class Id, OSStatus (*Release)(Id)>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (id_)
      static_cast<void>(Release(*id_));
  }

  void adopt(Id id) { id_ = id; }

 private:
  std::optional<Id> id_;
};

// A device and one of its I/O procedures.
struct DeviceProc {
  AudioObjectID device;
  AudioDeviceIOProcID proc;
};

OSStatus destroy_io_proc(DeviceProc io_proc) {
  return AudioDeviceDestroyIOProcID(io_proc.device, io_proc.proc);
}
OSStatus stop_device(DeviceProc io_proc) {
  return AudioDeviceStop(io_proc.device, io_proc.proc);
}

}  // namespace

std::string aggregate_device_uid() {
  return identity::bundle_identifier() + ".agg";
}

// Everything one tap holds, released in the reverse of this order: the
// device stops before its I/O procedure goes, the procedure before the
// context it reads, the aggregate device before the tap it holds. A start
// that fails part way releases what it made so far the same way.
struct TapHandle::Objects {
  Owned<AudioObjectID, AudioHardwareDestroyProcessTap> tap;
  Owned<AudioObjectID, AudioHardwareDestroyAggregateDevice> aggregate;
  std::optional<TapCtx> ctx;
  Owned<DeviceProc, destroy_io_proc> io_proc;
  Owned<DeviceProc, stop_device> running;
};

Result<TapHandle> start_tap(queue::AudioSender audio_tx, std::shared_ptr<std::atomic<bool>> paused,
                            aec::EchoPathHandle echo) {
  auto objects = std::make_unique<TapHandle::Objects>();
  TapDescription description = TapDescription::init_mono_global_tap_but_exclude_processes({});

  AudioObjectID tap_id = kAudioObjectUnknown;
  if (OSStatus status = AudioHardwareCreateProcessTap(&description, &tap_id); status != 0) {
    return fail(status_text("AudioHardwareCreateProcessTap", status) +
                " (permission denied surfaces here or as silence)");
  }
  objects->tap.adopt(tap_id);

  TapFormat format = read_tap_format(tap_id);
  PropertyListDictionary aggregate = aggregate_description(description.uuid_string());

  AudioObjectID agg_id = kAudioObjectUnknown;
  if (OSStatus status = AudioHardwareCreateAggregateDevice(&aggregate, &agg_id); status != 0) {
    return fail(status_text("AudioHardwareCreateAggregateDevice", status));
  }
  objects->aggregate.adopt(agg_id);

  auto pipeline = pipeline::ChannelPipeline::create(format.rate, format.channels, std::move(echo),
                                                    pipeline::AecRole::Render);
  if (!pipeline)
    return fail(pipeline.error());
  pipeline->count_unsent_on_drop(runtime::unsent_at_stop(Channel::Them));
  TapCtx& ctx =
      objects->ctx.emplace(TapCtx{gap::TapGapState{},
                                  source::SourceOutput{Channel::Them, std::move(*pipeline),
                                                       std::move(audio_tx), std::move(paused)},
                                  format.rate});

  AudioDeviceIOProcID io_proc_id = nullptr;
  if (OSStatus status = AudioDeviceCreateIOProcID(agg_id, &io_proc, &ctx, &io_proc_id);
      status != 0) {
    return fail(status_text("AudioDeviceCreateIOProcID", status));
  }
  objects->io_proc.adopt({agg_id, io_proc_id});

  if (OSStatus status = AudioDeviceStart(agg_id, io_proc_id); status != 0)
    return fail(status_text("AudioDeviceStart", status));
  objects->running.adopt({agg_id, io_proc_id});

  return TapHandle(std::move(objects));
}

OSStatus io_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input_data,
                 const AudioTimeStamp* input_time, AudioBufferList*, const AudioTimeStamp*,
                 void* client_data) {
  auto& ctx = *static_cast<TapCtx*>(client_data);
  if (input_data == nullptr)
    return 0;

  std::span<const AudioBuffer> buffers = buffers_of(*input_data);
  buffers = buffers.first(std::min(buffers.size(), gap::kMaxTapBuffers));
  // What the gap check counts, and the samples of the buffers with data.
  std::array<gap::TapBuffer, gap::kMaxTapBuffers> seen{};
  std::array<std::span<const float>, gap::kMaxTapBuffers> samples{};
  std::size_t with_data = 0;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    seen[i] = {buffers[i].mData, buffers[i].mNumberChannels, buffers[i].mDataByteSize};
    if (buffers[i].mData != nullptr) {
      samples[with_data++] = {static_cast<const float*>(buffers[i].mData),
                              buffers[i].mDataByteSize / sizeof(float)};
    }
  }

  const bool timed =
      input_time != nullptr && (input_time->mFlags & kAudioTimeStampSampleTimeValid) != 0;
  std::optional<std::int64_t> capture_instant_ns;
  if (input_time != nullptr && (input_time->mFlags & kAudioTimeStampHostTimeValid) != 0)
    capture_instant_ns = static_cast<std::int64_t>(input_time->mHostTime);

  // An untimed block is pushed without a gap check.
  auto judge_gap = [&] {
    if (!timed)
      return gap::GapVerdict{};
    return gap::check_tap_block(ctx.gap, input_time->mSampleTime,
                                std::span(seen.data(), buffers.size()), ctx.rate);
  };
  source::capture_block(ctx.output, judge_gap, capture_instant_ns,
                        std::span(samples.data(), with_data));
  return 0;
}

TapHandle::TapHandle(std::unique_ptr<Objects> objects) : objects_(std::move(objects)) {}
TapHandle::TapHandle(TapHandle&& other) noexcept = default;
TapHandle& TapHandle::operator=(TapHandle&& other) noexcept = default;
TapHandle::~TapHandle() = default;

const TapCtx& TapHandle::ctx() const {
  return *objects_->ctx;
}

}  // namespace vrn::capture::tap
