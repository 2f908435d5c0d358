#include "capture/source/capture_step.hpp"

namespace vrn::capture::source {

void take_block(SourceOutput& output, const gap::GapVerdict& verdict,
                std::optional<std::int64_t> capture_instant_ns,
                std::span<const std::span<const float>> buffers) {
  gap::act_on(verdict, output.pipeline, output.channel, output.audio_tx);
  // The echo canceller orders the two sources by this instant.
  if (capture_instant_ns)
    output.pipeline.set_capture_instant(*capture_instant_ns);
  for (std::span<const float> samples : buffers)
    pipeline::push_and_offer(output.pipeline, samples, output.channel, output.audio_tx);
}

}  // namespace vrn::capture::source
