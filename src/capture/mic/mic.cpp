/*
 * Feeds the default input device's blocks into the pipeline of channel `You`. The open call hands
 * a factory the stream's rate and channel count, from which it builds the pipeline and the state
 * that the input callback keeps alive. Each block then goes through the shared capture step, while
 * a stream error becomes a request to replace the microphone capture.
 */
#include "capture/mic/mic.hpp"

#include <cstdio>
#include <utility>

#include "common/diag.hpp"
#include "runtime/capture_counters.hpp"

namespace vrn::capture::mic {

namespace audio_input = platform::audio_input;

Result<MicStream> start_mic(queue::AudioSender audio_tx, std::shared_ptr<std::atomic<bool>> paused,
                            aec::EchoPathHandle echo) {
  // The factory takes start_mic's arguments by reference and moves them out, so it must run before
  // start_mic returns and at most once.
  return audio_input::open_default_input(
      [&](const audio_input::InputConfig& config) -> Result<audio_input::InputCallbacks> {
        auto pipeline = pipeline::ChannelPipeline::create(
            config.sample_rate, config.channels, std::move(echo), pipeline::AecRole::Capture);
        if (!pipeline)
          return fail(pipeline.error());
        pipeline->count_unsent_on_drop(runtime::unsent_at_stop(Channel::You));
        // Shared with the callback, which the input library may copy.
        auto state = std::make_shared<MicState>(
            MicState{gap::MicGapState{},
                     source::SourceOutput{Channel::You, std::move(*pipeline), std::move(audio_tx),
                                          std::move(paused)},
                     config.sample_rate, config.channels});
        return audio_input::InputCallbacks{
            [state](std::span<const float> samples, std::int64_t capture_ns) {
              on_input_block(*state, samples, static_cast<std::uint64_t>(capture_ns));
            },
            on_stream_error};
      });
}

void on_input_block(MicState& state, std::span<const float> samples,
                    std::uint64_t capture_instant_ns) {
  const std::span<const float> buffers[] = {samples};
  source::capture_block(
      state.output,
      [&] {
        // Called by capture_block after its pause check. The size counts the samples of all
        // channels together: 480 stereo frames give 960.
        return gap::check_mic_block(state.gap, capture_instant_ns, state.rate, state.channels,
                                    samples.size());
      },
      static_cast<std::int64_t>(capture_instant_ns), buffers);
}

void on_stream_error(std::string_view text) {
  // Formatted on the stack: this may run on the audio thread.
  char line[512];
  // The precision is needed because a string_view need not end in a null. The prefix takes 18
  // bytes, so text past 493 bytes is cut.
  std::snprintf(line, sizeof line, "mic stream error: %.*s", static_cast<int>(text.size()),
                text.data());
  diag::line(line);
  runtime::raise_route_change(runtime::kInputRoute);
}

}  // namespace vrn::capture::mic
