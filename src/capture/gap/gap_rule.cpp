/*
 * Turns lateness between captured blocks into a verdict and carries that verdict out. The two
 * check functions predict where a block should start from the one before it, express the
 * difference in samples per channel and leave the thresholds to a shared judge. Their state
 * belongs to the caller and moves forward with the blocks, so blocks must be checked in capture
 * order, and the verdict acted on before the block's own samples are pushed.
 */
#include "capture/gap/gap_rule.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/capture_counters.hpp"

namespace vrn::capture::gap {

GapVerdict judge_gap(double gap_samples, std::uint32_t rate_hz, std::uint32_t channels) {
  const double rate = static_cast<double>(rate_hz);
  // The negated test also sends a NaN or negative gap here. At 48000 Hz the limit is 96 samples.
  if (!(gap_samples > rate / 500.0))
    return {};
  if (gap_samples <= rate * 0.25) {
    // Rounding down before multiplying keeps the fill a whole number of frames: a gap of 100.7 in
    // stereo gives 200 samples.
    const auto per_channel = static_cast<std::uint64_t>(std::floor(gap_samples));
    return {GapVerdict::Action::Fill, per_channel * channels};
  }
  return {GapVerdict::Action::ResetCanceller, 0};
}

void act_on(const GapVerdict& verdict, pipeline::ChannelPipeline& pipeline, Channel channel,
            queue::AudioSender& sender) {
  switch (verdict.action) {
    case GapVerdict::Action::None:
      return;
    case GapVerdict::Action::Fill:
      runtime::GAP_FILLS.fetch_add(1, std::memory_order_relaxed);
      push_zero_fill(pipeline, channel, sender, verdict.fill_samples);
      return;
    case GapVerdict::Action::ResetCanceller:
      runtime::AEC_RESET_REQUESTED.store(true, std::memory_order_relaxed);
      return;
  }
}

void push_zero_fill(pipeline::ChannelPipeline& pipeline, Channel channel,
                    queue::AudioSender& sender, std::uint64_t samples) {
  while (samples > 0) {
    // The minimum is taken in 64 bits before narrowing; 2500 samples go out as 1024, 1024 and 452.
    const auto slice = static_cast<std::size_t>(std::min<std::uint64_t>(samples, kZeroSamples));
    pipeline::push_and_offer(pipeline, std::span<const float>(ZEROS).first(slice), channel, sender);
    samples -= slice;
  }
}

GapVerdict check_tap_block(TapGapState& state, double block_sample_time,
                           std::span<const TapBuffer> buffers, std::uint32_t rate_hz) {
  std::uint64_t channels = 0;
  std::uint64_t samples = 0;
  for (const TapBuffer& buffer : buffers.first(std::min(buffers.size(), kMaxTapBuffers))) {
    if (buffer.data == nullptr)
      continue;
    // A buffer reporting zero channels counts as one, so the division below has a nonzero divisor
    // whenever data was seen.
    channels += std::max<std::uint32_t>(buffer.channels, 1);
    samples += buffer.byte_size / sizeof(float);
  }
  if (channels == 0)
    return {};

  const std::optional<double> old_expected = state.expected;
  // Stored before judging, so a late block becomes the new reference and its gap is counted once.
  // Two mono buffers of 512 floats advance it by 1024 / 2 = 512.
  state.expected = block_sample_time + static_cast<double>(samples / channels);
  if (!old_expected)
    return {};
  return judge_gap(block_sample_time - *old_expected, rate_hz,
                   static_cast<std::uint32_t>(channels));
}

GapVerdict check_mic_block(MicGapState& state, std::uint64_t capture_instant_ns,
                           std::uint32_t rate_hz, std::uint32_t channels, std::size_t samples) {
  GapVerdict verdict;
  // The order test keeps the unsigned subtraction from wrapping into a huge gap.
  if (state.last_capture_ns && capture_instant_ns >= *state.last_capture_ns) {
    const double elapsed_ns = static_cast<double>(capture_instant_ns - *state.last_capture_ns);
    // The time between starts includes the previous block's own length, which is taken off: at
    // 48000 Hz, 20 ms is 960 samples, and after a 512-frame block the gap is 448.
    const double gap_samples = elapsed_ns * static_cast<double>(rate_hz) / 1'000'000'000.0 -
                               static_cast<double>(state.prev_frames);
    verdict = judge_gap(gap_samples, rate_hz, channels);
  }
  state.last_capture_ns = capture_instant_ns;
  state.prev_frames = samples / std::max<std::uint32_t>(channels, 1);
  return verdict;
}

}  // namespace vrn::capture::gap
