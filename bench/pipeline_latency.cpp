// What the pipeline adds in time and does to a clean tone.
//
// Latency: a microphone at 48 kHz delivers 10 ms callbacks into a pipeline
// with the echo canceller in the capture role. The last sample of every
// 4096-sample frame leaves in the callback that completes it, so comparing
// that callback's end with the sample's own time gives the delay of the
// resampler chunking and filter, the canceller's 10 ms blocks and its own
// output lag, without the frame cutting itself (which holds up to 256 ms by
// design). Reported per source rate.
//
// Quality: a 1 kHz sine at 44.1 kHz stereo, converted to 16-bit 16 kHz
// frames, against the best-fitting sine.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "aec/echo_path.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "support/sine_fit.hpp"

namespace {

using vrn::pipeline::AecRole;
using vrn::pipeline::ChannelPipeline;
using vrn::pipeline::kFrameSamples;

struct Spread {
  double mean_ms;
  double max_ms;
};

Spread frame_release_delay(std::uint32_t rate_hz, bool with_canceller) {
  vrn::aec::EchoPathHandle echo;
  if (with_canceller)
    echo = vrn::aec::new_echo_path().value();
  auto render = ChannelPipeline::create(rate_hz, 1, echo, AecRole::Render).value();
  auto capture = ChannelPipeline::create(rate_hz, 1, echo, AecRole::Capture).value();
  const std::size_t block = rate_hz / 100;
  const std::vector<float> audio(block, 0.01f);
  std::size_t samples_in = 0, frames_out = 0;  // mono input samples, 4096-sample frames
  double sum_ms = 0, max_ms = 0;
  int count = 0;
  for (int callback = 0; callback < 100 * 120; ++callback) {
    if (with_canceller)
      static_cast<void>(render.push(audio));
    samples_in += block;
    for (auto frame : capture.push(audio)) {
      static_cast<void>(frame);
      ++frames_out;
      const double released_ms = 1000.0 * samples_in / rate_hz;
      const double sample_ms = 1000.0 * (frames_out * kFrameSamples) / 16000.0;
      if (frames_out > 2) {  // past the start
        sum_ms += released_ms - sample_ms;
        max_ms = std::max(max_ms, released_ms - sample_ms);
        ++count;
      }
    }
  }
  return {sum_ms / count, max_ms};
}

}  // namespace

int main() {
  std::printf(
      "delay from a sample's capture to the callback that releases it (10 ms callbacks):\n");
  for (std::uint32_t rate : {16000u, 44100u, 48000u, 96000u}) {
    const Spread plain = frame_release_delay(rate, false);
    const Spread cancelled = frame_release_delay(rate, true);
    std::printf(
        "  %6u Hz: without canceller mean %5.1f ms, max %5.1f ms; with canceller mean %5.1f ms, "
        "max %5.1f ms\n",
        rate, plain.mean_ms, plain.max_ms, cancelled.mean_ms, cancelled.max_ms);
  }
  std::printf("  (the canceller's own output lag, measured by bench_aec_speech, comes on top)\n");

  constexpr double kRate = 44100, kHz = 1000, kAmplitude = 0.5;
  auto pipeline = ChannelPipeline::create(44100, 2, nullptr, AecRole::Render).value();
  std::vector<float> input;
  for (std::size_t i = 0; i < 44100 * 10; ++i) {
    const auto v =
        static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * kHz * i / kRate));
    input.push_back(v);
    input.push_back(v);
  }
  std::vector<double> out;
  for (std::size_t at = 0; at < input.size(); at += 882) {
    const std::size_t size = std::min<std::size_t>(882, input.size() - at);
    for (auto frame : pipeline.push(std::span<const float>(input).subspan(at, size))) {
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
  const vrn::test::SineFit fit = vrn::test::fit_sine(out, 1600, kHz, 16000.0);
  std::printf(
      "1 kHz sine at 44.1 kHz stereo, -6 dBFS, after conversion: SNR %.1f dB (goal >= 80), "
      "level %.3f of input, offset %.2f samples\n",
      fit.snr_db, fit.amplitude / (kAmplitude * 32767), fit.offset_samples);
  return 0;
}
