// Holes in captured audio. Each source measures how late its block starts
// (the gap, in samples per channel at its own rate); a short gap is filled
// with silence so later audio keeps its place in time, a long one asks for an
// echo-canceller reset instead. Runs on the capture threads before the
// block's own samples are pushed; a few floating-point operations, no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/channel.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "queue/audio_queue.hpp"

namespace vrn::capture::gap {

// Silence that zero fills push in slices.
inline constexpr std::size_t kZeroSamples = 1024;
inline constexpr std::array<float, kZeroSamples> ZEROS{};

struct GapVerdict {
  enum class Action { None, Fill, ResetCanceller };
  Action action = Action::None;
  std::uint64_t fill_samples = 0;  // interleaved samples, for Fill

  friend bool operator==(const GapVerdict&, const GapVerdict&) = default;
};

// Up to two milliseconds late: nothing. Up to a quarter second: fill
// floor(gap) samples of each of `channels` channels. Longer: reset the
// canceller. `gap_samples` counts samples per channel.
GapVerdict judge_gap(double gap_samples, std::uint32_t rate_hz, std::uint32_t channels);

// Carries out a verdict: a fill is counted in GAP_FILLS and pushed through
// `pipeline`, its frames offered as `channel`; a reset raises
// AEC_RESET_REQUESTED.
void act_on(const GapVerdict& verdict, pipeline::ChannelPipeline& pipeline, Channel channel,
            queue::AudioSender& sender);

// Pushes `samples` zero samples through `pipeline` in slices of ZEROS and
// offers every frame they complete, in order.
void push_zero_fill(pipeline::ChannelPipeline& pipeline, Channel channel,
                    queue::AudioSender& sender, std::uint64_t samples);

// --- System-audio tap: blocks carry a device sample time. ---

struct TapGapState {
  std::optional<double> expected;  // sample time at which the next block should start
};

// One buffer of the block as the device delivered it.
struct TapBuffer {
  const void* data;  // null: the buffer carries nothing and is skipped
  std::uint32_t channels;
  std::uint32_t byte_size;  // 32-bit float samples
};

inline constexpr std::size_t kMaxTapBuffers = 8;

// For a block with a valid sample time. Looks at the first kMaxTapBuffers
// buffers; a block with no data leaves the state unchanged.
GapVerdict check_tap_block(TapGapState& state, double block_sample_time,
                           std::span<const TapBuffer> buffers, std::uint32_t rate_hz);

// --- Microphone: blocks carry a capture instant on the monotonic clock. ---

struct MicGapState {
  std::optional<std::uint64_t> last_capture_ns;
  std::uint64_t prev_frames = 0;  // the previous block's length, in samples per channel
};

// For every block that is not dropped by pause. An instant earlier than the
// previous one is not checked, but still becomes the new reference.
GapVerdict check_mic_block(MicGapState& state, std::uint64_t capture_instant_ns,
                           std::uint32_t rate_hz, std::uint32_t channels, std::size_t samples);

}  // namespace vrn::capture::gap
