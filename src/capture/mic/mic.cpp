/*
 * Opens the default input device and feeds its blocks through gap handling into a channel pipeline
 * and on to the audio queue. Setup runs in stages, each returning its error at once, and ends by
 * handing the playing stream to the caller. From then on the callback works on one shared state
 * object, where the gap record, pipeline and sender live together. Stream errors take a separate
 * path that touches only the log and a global flag.
 */
#include "capture/mic/mic.hpp"

#include <cstdio>
#include <utility>

#include "common/diag.hpp"
#include "runtime/capture_counters.hpp"

namespace vrn::capture::mic {

namespace audio_input = platform::audio_input;

Result<MicStream> start_mic(queue::AudioSender audio_tx, std::shared_ptr<std::atomic<bool>> paused,
                            aec::AecHandle aec) {
  auto host = audio_input::Host::open();
  if (!host)
    return fail(host.error());
  auto device = host->default_input_device();
  if (!device)
    return fail(device.error());
  // A failed query and a successful one that found no device are separate results, hence the
  // second test and the double dereference below.
  if (!*device)
    return fail("no input device");

  auto config = host->default_input_config(**device);
  if (!config)
    return fail(config.error());
  std::uint32_t rate = config->sample_rate;
  std::uint16_t channels = config->channels;

  auto pipeline =
      pipeline::ChannelPipeline::create(rate, channels, std::move(aec), pipeline::AecRole::Capture);
  if (!pipeline)
    return fail(pipeline.error());
  // Shared with the callback, which the input library may copy.
  auto state =
      std::make_shared<MicState>(MicState{gap::MicGapState{}, std::move(*pipeline),
                                          std::move(audio_tx), std::move(paused), rate, channels});

  // The lambda holds its own reference to the state, which therefore outlives this function for as
  // long as a copy of the callback exists.
  auto stream = host->build_input_stream(
      **device, *config,
      [state](std::span<const float> samples, std::int64_t capture_ns) {
        on_input_block(*state, samples, static_cast<std::uint64_t>(capture_ns));
      },
      on_stream_error);
  if (!stream)
    return fail(stream.error());
  if (auto played = stream->play(); !played)
    return fail(played.error());
  return std::move(*stream);
}

void on_input_block(MicState& state, std::span<const float> samples,
                    std::uint64_t capture_instant_ns) {
  // Returning before the gap check leaves the last instant untouched, so the first block after a
  // pause measures the whole pause as a gap: two seconds at 48000 Hz is far above the 12000-sample
  // fill limit and requests a canceller reset.
  if (state.paused->load(std::memory_order_relaxed))
    return;
  gap::GapVerdict verdict = gap::check_mic_block(state.gap, capture_instant_ns, state.rate,
                                                 state.channels, samples.size());
  // Must come before the push below, or the silence would land after the audio it should precede.
  gap::act_on(verdict, state.pipeline, Channel::You, state.audio_tx);
  // The echo canceller orders the microphone against the reference by this.
  state.pipeline.set_capture_instant(static_cast<std::int64_t>(capture_instant_ns));
  pipeline::push_and_offer(state.pipeline, samples, Channel::You, state.audio_tx);
}

void on_stream_error(std::string_view text) {
  // Formatted on the stack: this may run on the audio thread.
  char line[512];
  // The explicit precision is needed because a string_view need not end in a null; text too long
  // for the buffer is cut.
  std::snprintf(line, sizeof line, "mic stream error: %.*s", static_cast<int>(text.size()),
                text.data());
  diag::line(line);
  runtime::ROUTE_CHANGED.store(true, std::memory_order_relaxed);
}

void push_zero_fill(pipeline::ChannelPipeline& pipeline, queue::AudioSender& audio_tx,
                    std::uint64_t samples) {
  gap::push_zero_fill(pipeline, Channel::You, audio_tx, samples);
}

}  // namespace vrn::capture::mic
