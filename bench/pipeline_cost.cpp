// CPU cost per second of audio, on the calling thread's CPU clock:
//  - the pipeline alone, 48 kHz stereo to 16 kHz frames, no canceller;
//  - the canceller alone on 16 kHz mono (one reference and one microphone
//    block per 10 ms);
//  - a session's both pipelines with hooks: the tap at 48 kHz stereo as the
//    reference, the microphone at 48 kHz mono echo-cancelled.
// The last two give the share the pipelines add around the canceller.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "aec/aec_processor.hpp"
#include "aec/echo_path.hpp"
#include "pipeline/channel_pipeline.hpp"

namespace {

using vrn::pipeline::AecRole;
using vrn::pipeline::ChannelPipeline;

constexpr int kSeconds = 60;
constexpr int kRepeats = 3;

double thread_cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

std::vector<float> noise(std::size_t count, unsigned seed, float level) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, level);
  std::vector<float> values(count);
  for (float& v : values)
    v = normal(random);
  return values;
}

// Best of a few runs of `setup_and_run`, which returns its own CPU seconds.
template <class Run>
double best_of(Run run) {
  double best = 1e9;
  for (int i = 0; i < kRepeats; ++i)
    best = std::min(best, run());
  return best / kSeconds;
}

vrn::aec::AecHandle processor() {
  return vrn::aec::new_processor().value();
}

}  // namespace

int main() {
  // Ten milliseconds per callback at 48 kHz; one second of audio, repeated.
  const std::vector<float> tap = noise(48000 * 2, 1, 0.1f);
  const std::vector<float> mic = noise(48000, 2, 0.03f);
  const std::vector<float> far16 = noise(16000, 3, 0.1f);
  const std::vector<float> near16 = noise(16000, 4, 0.03f);

  const double pipeline_only = best_of([&] {
    auto pipeline = ChannelPipeline::create(48000, 2, nullptr, AecRole::Render).value();
    const double start = thread_cpu_seconds();
    for (int s = 0; s < kSeconds; ++s) {
      for (std::size_t at = 0; at < tap.size(); at += 960) {
        static_cast<void>(pipeline.push(std::span<const float>(tap).subspan(at, 960)));
      }
    }
    return thread_cpu_seconds() - start;
  });

  const double canceller_only = best_of([&] {
    auto aec = processor();
    std::array<float, 160> block;
    const double start = thread_cpu_seconds();
    for (int s = 0; s < kSeconds; ++s) {
      for (std::size_t at = 0; at < far16.size(); at += 160) {
        static_cast<void>(aec->analyze_render(std::span<const float, 160>(&far16[at], 160)));
        std::copy_n(&near16[at], 160, block.begin());
        static_cast<void>(aec->process_capture(block));
      }
    }
    return thread_cpu_seconds() - start;
  });

  const double both_with_hooks = best_of([&] {
    const auto echo = std::make_shared<vrn::aec::EchoPath>(processor());
    auto render = ChannelPipeline::create(48000, 2, echo, AecRole::Render).value();
    auto capture = ChannelPipeline::create(48000, 1, echo, AecRole::Capture).value();
    const double start = thread_cpu_seconds();
    for (int s = 0; s < kSeconds; ++s) {
      for (std::size_t block = 0; block < 100; ++block) {
        static_cast<void>(render.push(std::span<const float>(tap).subspan(block * 960, 960)));
        static_cast<void>(capture.push(std::span<const float>(mic).subspan(block * 480, 480)));
      }
    }
    return thread_cpu_seconds() - start;
  });

  std::printf("CPU seconds per second of audio (best of %d runs of %d s):\n", kRepeats, kSeconds);
  std::printf("  pipeline 48 kHz stereo, no canceller:   %.5f (%.3f%% of a core)\n", pipeline_only,
              100 * pipeline_only);
  std::printf("  canceller alone, 16 kHz mono:           %.5f (%.3f%% of a core)\n", canceller_only,
              100 * canceller_only);
  std::printf("  both pipelines with canceller hooks:    %.5f (%.3f%% of a core)\n",
              both_with_hooks, 100 * both_with_hooks);
  std::printf("ratio both pipelines with hooks / canceller alone: %.3f (goal <= 1.25)\n",
              both_with_hooks / canceller_only);
  return 0;
}
