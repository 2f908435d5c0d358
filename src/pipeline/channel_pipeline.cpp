#include "pipeline/channel_pipeline.hpp"

#include <algorithm>
#include <utility>

#include "common/monotonic_clock.hpp"
#include "pipeline/sample_conversion.hpp"
#include "queue/drop_ledger.hpp"

namespace vrn::pipeline {
namespace {

constexpr std::size_t kChunkSamples = FixedInputResampler::kChunkSamples;

}  // namespace

Result<ChannelPipeline> ChannelPipeline::create(std::uint32_t rate_hz, std::uint16_t channels,
                                                aec::EchoPathHandle echo, AecRole role) {
  std::optional<FixedInputResampler> resampler;
  if (rate_hz != kOutputRateHz) {
    auto created = FixedInputResampler::create(rate_hz);
    if (!created)
      return fail(created.error());
    resampler.emplace(std::move(created).value());
  }
  EchoStage stage;
  if (echo != nullptr && role == AecRole::Render)
    stage.emplace<ReferenceStager>(std::move(echo));
  else if (echo != nullptr)
    stage.emplace<OrderedCanceller>(std::move(echo));
  return ChannelPipeline(std::move(resampler), rate_hz, std::max<std::uint16_t>(channels, 1),
                         std::move(stage));
}

ChannelPipeline::ChannelPipeline(std::optional<FixedInputResampler> resampler,
                                 std::uint32_t rate_hz, std::uint16_t channels, EchoStage echo)
    : resampler_(std::move(resampler)),
      echo_(std::move(echo)),
      rate_hz_(rate_hz),
      channels_(channels),
      clock_(&monotonic_ns) {
  // A push of kMaxPushSamplesPerChannel, with the partial chunk before it,
  // yields at most its share at 16 kHz plus what the resampler held back
  // before it: less than one call's output buffer (measured: at most 54 ms
  // at 8 kHz, 16 ms at 48 kHz).
  const std::size_t taken_per_push = kMaxPushSamplesPerChannel + kChunkSamples - 1;
  const std::size_t new_16k_per_push =
      resampler_ ? (taken_per_push * kOutputRateHz + rate_hz - 1) / rate_hz + 1 +
                       resampler_->max_output_per_chunk()
                 : kMaxPushSamplesPerChannel;
  mono_.reserve(kChunkSamples);
  // The canceller may also release every microphone block it holds.
  const std::size_t held_16k = aec::kBlockSamples * (1 + OrderedCanceller::kPendingBlocks);
  out16_.reserve(kFrameSamples + held_16k + new_16k_per_push);
  carry_.reserve(channels_);
}

ChannelPipeline::~ChannelPipeline() {
  if (unsent_counter_.to != nullptr)
    unsent_counter_.to->fetch_add(unsent_samples(), std::memory_order_relaxed);
}

std::uint64_t ChannelPipeline::unsent_samples() const {
  // Every sample taken stands for 16000 / rate samples at 16 kHz, whether it
  // is still waiting for a resampler chunk, inside the resampler or the
  // canceller, or in the frame being filled.
  const std::uint64_t taken_16k = samples_in_ * kOutputRateHz / rate_hz_;
  const std::uint64_t sent = frames_out_ * kFrameSamples;
  return taken_16k > sent ? taken_16k - sent : 0;
}

void ChannelPipeline::set_capture_instant(std::int64_t capture_instant_ns) {
  owner_thread_.check();
  // A carried incomplete instant completes first; the new samples start
  // after it.
  anchor_sample_ = samples_in_ + (carry_.empty() ? 0 : 1);
  anchor_ns_ = capture_instant_ns;
}

FrameList ChannelPipeline::push(std::span<const float> interleaved) {
  owner_thread_.check();
  out16_.erase(out16_.begin(), out16_.begin() + static_cast<std::ptrdiff_t>(handed_out_));
  handed_out_ = 0;
  OrderedCanceller* const canceller = std::get_if<OrderedCanceller>(&echo_);
  if (canceller != nullptr)
    now_ns_ = clock_();

  std::span<const float> rest = interleaved;
  if (!carry_.empty()) {
    const std::size_t missing = channels_ - carry_.size();
    if (rest.size() < missing) {
      carry_.insert(carry_.end(), rest.begin(), rest.end());
      return {};
    }
    float sum = 0.0f;
    for (float value : carry_)
      sum += value;
    for (float value : rest.first(missing))
      sum += value;
    take_mono(sum / static_cast<float>(channels_));
    carry_.clear();
    rest = rest.subspan(missing);
  }

  const std::size_t samples_per_channel = rest.size() / channels_;
  const float* instant = rest.data();
  for (std::size_t i = 0; i < samples_per_channel; ++i, instant += channels_) {
    float sum = 0.0f;
    for (std::size_t channel = 0; channel < channels_; ++channel)
      sum += instant[channel];
    take_mono(sum / static_cast<float>(channels_));
  }
  carry_.insert(carry_.end(),
                rest.begin() + static_cast<std::ptrdiff_t>(samples_per_channel * channels_),
                rest.end());
  if (!resampler_)
    flush_mono();
  // The canceller may let waiting microphone blocks go on every callback, not
  // only on those that complete a resampler chunk.
  if (canceller != nullptr)
    canceller->advance(now_ns_, out16_);

  const std::size_t count = out16_.size() / kFrameSamples;
  handed_out_ = count * kFrameSamples;
  frames_out_ += count;
  return FrameList(out16_.data(), count);
}

void ChannelPipeline::take_mono(float sample) {
  mono_.push_back(sample);
  ++samples_in_;
  if (mono_.size() == kChunkSamples)
    flush_mono();
}

void ChannelPipeline::flush_mono() {
  if (!resampler_) {
    emit_16k(mono_);
  } else {
    // A failed chunk is lost; the stream goes on with the next one.
    const auto output =
        resampler_->process(std::span<const float, kChunkSamples>(mono_.data(), kChunkSamples));
    if (output.ok())
      emit_16k(output.samples);
  }
  mono_.clear();
}

std::int64_t ChannelPipeline::time_at(std::uint64_t position) const {
  // Whole 16 kHz samples apart from the rest, so that long runs cannot
  // overflow.
  const auto rate = static_cast<std::int64_t>(rate_hz_);
  const std::int64_t since_anchor = static_cast<std::int64_t>(position) -
                                    static_cast<std::int64_t>(anchor_sample_) * kOutputRateHz;
  constexpr std::int64_t kNsPer16k = 1'000'000'000 / kOutputRateHz;
  return anchor_ns_ + since_anchor / rate * kNsPer16k + since_anchor % rate * kNsPer16k / rate;
}

void ChannelPipeline::emit_16k(std::span<const float> samples_16k) {
  // Output sample k lies at input sample k * rate / 16000: the resampler's
  // output is aligned to its input.
  const std::uint64_t first = samples_16k_out_ * rate_hz_;
  samples_16k_out_ += samples_16k.size();
  if (auto* canceller = std::get_if<OrderedCanceller>(&echo_)) {
    canceller->route(samples_16k, time_at(first), now_ns_, out16_);
    return;
  }
  // The reference goes to the service unaltered, at once.
  for (float sample : samples_16k)
    out16_.push_back(to_i16(sample));
  if (auto* stager = std::get_if<ReferenceStager>(&echo_))
    stager->stage(samples_16k, time_at(first));
}

void push_and_offer(ChannelPipeline& pipeline, std::span<const float> interleaved, Channel channel,
                    queue::AudioSender& sender) {
  for (Frame frame : pipeline.push(interleaved)) {
    // A full or closed queue drops the frame; the audio thread never waits,
    // and the drop is counted for the reporter to tell.
    if (sender.try_send(channel, frame)) {
      sender.drops().note_delivered(channel, queue::DropCause::QueueFullOrClosed);
    } else {
      sender.drops().note_dropped(channel, queue::DropCause::QueueFullOrClosed, frame.size());
    }
  }
}

}  // namespace vrn::pipeline
