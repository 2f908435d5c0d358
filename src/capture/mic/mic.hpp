// Microphone capture (channel `You`) from the default input device.
//
// `start_mic` and dropping the stream run on the main thread; the input
// callback runs on the stream's real-time thread and never locks, allocates
// or waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "aec/echo_path.hpp"
#include "capture/gap/gap_rule.hpp"
#include "capture/source/capture_step.hpp"
#include "common/result.hpp"
#include "platform/audio_input/audio_input.hpp"
#include "queue/audio_queue.hpp"

namespace vrn::capture::mic {

// State the input callback owns for the life of the stream.
struct MicState {
  gap::MicGapState gap;  // `last_capture` and `prev_frames` of the previous block
  source::SourceOutput output;
  std::uint32_t rate;      // Hz
  std::uint16_t channels;  // as the device reports them
};

// A running microphone stream; dropping it stops capture.
using MicStream = platform::audio_input::InputStream;

// Opens and starts the default input device's stream; on failure nothing is
// left open and the three arguments are released.
Result<MicStream> start_mic(queue::AudioSender audio_tx, std::shared_ptr<std::atomic<bool>> paused,
                            aec::EchoPathHandle echo);

// The input callback: one block of interleaved samples captured at
// `capture_instant_ns` (CLOCK_MONOTONIC).
void on_input_block(MicState& state, std::span<const float> samples,
                    std::uint64_t capture_instant_ns);

// The error callback: reports the stream error and asks for a new
// microphone capture.
void on_stream_error(std::string_view text);

}  // namespace vrn::capture::mic
