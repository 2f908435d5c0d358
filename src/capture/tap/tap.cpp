#include "capture/tap/tap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/identity.hpp"
#include "platform/coreaudio/hardware.hpp"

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

}  // namespace

std::string aggregate_device_uid() {
  return identity::bundle_identifier() + ".agg";
}

Result<TapHandle> start_tap(queue::AudioSender audio_tx, std::shared_ptr<std::atomic<bool>> paused,
                            aec::AecHandle aec) {
  TapDescription description = TapDescription::init_mono_global_tap_but_exclude_processes({});

  AudioObjectID tap_id = kAudioObjectUnknown;
  if (OSStatus status = AudioHardwareCreateProcessTap(&description, &tap_id); status != 0) {
    return fail(status_text("AudioHardwareCreateProcessTap", status) +
                " (permission denied surfaces here or as silence)");
  }

  TapFormat format = read_tap_format(tap_id);
  PropertyListDictionary aggregate = aggregate_description(description.uuid_string());

  AudioObjectID agg_id = kAudioObjectUnknown;
  if (OSStatus status = AudioHardwareCreateAggregateDevice(&aggregate, &agg_id); status != 0) {
    AudioHardwareDestroyProcessTap(tap_id);
    return fail(status_text("AudioHardwareCreateAggregateDevice", status));
  }

  auto pipeline = pipeline::ChannelPipeline::create(format.rate, format.channels, std::move(aec),
                                                    pipeline::AecRole::Render);
  if (!pipeline) {
    AudioHardwareDestroyAggregateDevice(agg_id);
    AudioHardwareDestroyProcessTap(tap_id);
    return fail(pipeline.error());
  }

  auto ctx = std::make_unique<TapCtx>(TapCtx{gap::TapGapState{}, std::move(*pipeline),
                                             std::move(audio_tx), std::move(paused), format.rate});

  AudioDeviceIOProcID io_proc_id = nullptr;
  if (OSStatus status = AudioDeviceCreateIOProcID(agg_id, &io_proc, ctx.get(), &io_proc_id);
      status != 0) {
    ctx.reset();
    AudioHardwareDestroyAggregateDevice(agg_id);
    AudioHardwareDestroyProcessTap(tap_id);
    return fail(status_text("AudioDeviceCreateIOProcID", status));
  }

  if (OSStatus status = AudioDeviceStart(agg_id, io_proc_id); status != 0) {
    AudioDeviceDestroyIOProcID(agg_id, io_proc_id);
    ctx.reset();
    AudioHardwareDestroyAggregateDevice(agg_id);
    AudioHardwareDestroyProcessTap(tap_id);
    return fail(status_text("AudioDeviceStart", status));
  }

  return TapHandle(io_proc_id, std::move(ctx), tap_id, agg_id);
}

OSStatus io_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input_data,
                 const AudioTimeStamp* input_time, AudioBufferList*, const AudioTimeStamp*,
                 void* client_data) {
  auto& ctx = *static_cast<TapCtx*>(client_data);
  if (input_data == nullptr || ctx.paused->load(std::memory_order_relaxed))
    return 0;

  std::span<const AudioBuffer> buffers = buffers_of(*input_data);
  buffers = buffers.first(std::min<std::size_t>(buffers.size(), kMaxBuffers));

  if (input_time != nullptr && (input_time->mFlags & kAudioTimeStampSampleTimeValid) != 0) {
    std::array<gap::TapBuffer, kMaxBuffers> seen{};
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      seen[i] = {buffers[i].mData, buffers[i].mNumberChannels, buffers[i].mDataByteSize};
    }
    gap::GapVerdict verdict = gap::check_tap_block(
        ctx.gap, input_time->mSampleTime, std::span(seen.data(), buffers.size()), ctx.rate);
    gap::act_on(verdict, ctx.pipeline, Channel::Them, ctx.audio_tx);
  }

  // The echo canceller orders the reference by this time.
  if (input_time != nullptr && (input_time->mFlags & kAudioTimeStampHostTimeValid) != 0)
    ctx.pipeline.set_capture_instant(static_cast<std::int64_t>(input_time->mHostTime));
  for (const AudioBuffer& buffer : buffers) {
    if (buffer.mData == nullptr)
      continue;
    std::span<const float> samples(static_cast<const float*>(buffer.mData),
                                   buffer.mDataByteSize / sizeof(float));
    pipeline::push_and_offer(ctx.pipeline, samples, Channel::Them, ctx.audio_tx);
  }
  return 0;
}

void push_zero_fill(TapCtx& ctx, std::uint64_t samples) {
  gap::push_zero_fill(ctx.pipeline, Channel::Them, ctx.audio_tx, samples);
}

TapHandle::TapHandle(AudioDeviceIOProcID io_proc_id, std::unique_ptr<TapCtx> ctx,
                     AudioObjectID tap_id, AudioObjectID agg_id)
    : io_proc_id_(io_proc_id), ctx_(std::move(ctx)), tap_id_(tap_id), agg_id_(agg_id) {}

TapHandle::TapHandle(TapHandle&& other) noexcept
    : io_proc_id_(std::exchange(other.io_proc_id_, nullptr)),
      ctx_(std::move(other.ctx_)),
      tap_id_(std::exchange(other.tap_id_, kAudioObjectUnknown)),
      agg_id_(std::exchange(other.agg_id_, kAudioObjectUnknown)) {}

TapHandle& TapHandle::operator=(TapHandle&& other) noexcept {
  if (this != &other) {
    release();
    io_proc_id_ = std::exchange(other.io_proc_id_, nullptr);
    ctx_ = std::move(other.ctx_);
    tap_id_ = std::exchange(other.tap_id_, kAudioObjectUnknown);
    agg_id_ = std::exchange(other.agg_id_, kAudioObjectUnknown);
  }
  return *this;
}

TapHandle::~TapHandle() {
  release();
}

// Teardown statuses are ignored: there is nothing left to do about them.
void TapHandle::release() {
  if (!ctx_)
    return;
  AudioDeviceStop(agg_id_, io_proc_id_);
  AudioDeviceDestroyIOProcID(agg_id_, io_proc_id_);
  AudioHardwareDestroyAggregateDevice(agg_id_);
  AudioHardwareDestroyProcessTap(tap_id_);
  ctx_.reset();
}

}  // namespace vrn::capture::tap
