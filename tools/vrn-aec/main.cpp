// vrn-aec --far FAR.wav --near NEAR.wav --out OUT.wav [--lead-ms N]
// Runs a recorded call through the echo canceller as a session would: the far
// end (what the loudspeaker played) through a render pipeline, the microphone
// recording through a capture pipeline, both on one canceller, fed in
// alternating 10 ms callbacks at each file's own rate and channel count. The
// far end is delivered N ms ahead of the microphone (negative: behind).
// Writes the echo-cancelled microphone channel (16 kHz mono 16-bit) and
// prints the canceller's statistics once per second of microphone audio.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "aec/echo_path.hpp"
#include "common/diag.hpp"
#include "common/wav.hpp"
#include "pipeline/channel_pipeline.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vrn-aec --far FAR.wav --near NEAR.wav --out OUT.wav [--lead-ms N]";

using vrn::tools::WavAudio;

std::string field(const char* name, const std::optional<double>& value) {
  char text[64];
  if (value) {
    std::snprintf(text, sizeof text, " %s=%.2f", name, *value);
  } else {
    std::snprintf(text, sizeof text, " %s=-", name);
  }
  return text;
}

std::string stats_line(double seconds, const vrn::aec::AecStats& stats) {
  char head[32];
  std::snprintf(head, sizeof head, "t=%.0fs", seconds);
  std::optional<double> delay;
  if (stats.delay_ms)
    delay = *stats.delay_ms;
  return head + field("erle", stats.erle) + field("erl", stats.erl) + field("delay_ms", delay) +
         field("residual", stats.residual) + field("residual_max", stats.residual_max);
}

// The far end's audio as delivered: shifted earlier by `lead` samples per
// channel (or later, padded with silence, for a negative lead).
std::vector<float> shifted(const WavAudio& far, long long lead) {
  const std::size_t channels = far.channels;
  if (lead >= 0) {
    const std::size_t skip = std::min<std::size_t>(lead * channels, far.samples.size());
    return {far.samples.begin() + static_cast<std::ptrdiff_t>(skip), far.samples.end()};
  }
  std::vector<float> delayed(static_cast<std::size_t>(-lead) * channels, 0.0f);
  delayed.insert(delayed.end(), far.samples.begin(), far.samples.end());
  return delayed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string far_path, near_path, out_path;
  long long lead_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string_view value = argv[i + 1];
    if (arg == "--far") {
      far_path = value;
    } else if (arg == "--near") {
      near_path = value;
    } else if (arg == "--out") {
      out_path = value;
    } else if (arg == "--lead-ms") {
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), lead_ms);
      if (error != std::errc() || end != value.data() + value.size())
        far_path.clear();
    } else {
      far_path.clear();
    }
  }
  if (argc % 2 == 0 || far_path.empty() || near_path.empty() || out_path.empty()) {
    vrn::diag::line(kUsage);
    return 2;
  }

  auto far = vrn::tools::read_wav(far_path);
  auto near = vrn::tools::read_wav(near_path);
  if (!far || !near) {
    vrn::diag::line("vrn-aec: " + (!far ? far.error() : near.error()));
    return 1;
  }
  auto echo = vrn::aec::new_echo_path();
  if (!echo) {
    vrn::diag::line("vrn-aec: " + echo.error());
    return 1;
  }
  using vrn::pipeline::AecRole;
  using vrn::pipeline::ChannelPipeline;
  auto render = ChannelPipeline::create(far->rate_hz, far->channels, *echo, AecRole::Render);
  auto capture = ChannelPipeline::create(near->rate_hz, near->channels, *echo, AecRole::Capture);
  if (!render || !capture) {
    vrn::diag::line("vrn-aec: " + (!render ? render.error() : capture.error()));
    return 1;
  }

  const std::vector<float> delivered_far = shifted(*far, lead_ms * far->rate_hz / 1000);
  const std::size_t far_block = std::max<std::size_t>(far->rate_hz / 100, 1) * far->channels;
  const std::size_t near_block = std::max<std::size_t>(near->rate_hz / 100, 1) * near->channels;
  std::vector<std::int16_t> cancelled;
  std::size_t far_at = 0;
  std::size_t next_report_at = near->rate_hz;  // samples per channel
  for (std::size_t near_at = 0; near_at < near->samples.size(); near_at += near_block) {
    if (far_at < delivered_far.size()) {
      const std::size_t size = std::min(far_block, delivered_far.size() - far_at);
      static_cast<void>(render->push(std::span<const float>(delivered_far).subspan(far_at, size)));
      far_at += size;
    }
    const std::size_t size = std::min(near_block, near->samples.size() - near_at);
    for (vrn::pipeline::Frame frame :
         capture->push(std::span<const float>(near->samples).subspan(near_at, size))) {
      cancelled.insert(cancelled.end(), frame.begin(), frame.end());
    }
    const std::size_t samples_done = (near_at + size) / near->channels;
    if (samples_done >= next_report_at) {
      std::printf("%s\n", stats_line(static_cast<double>(next_report_at) / near->rate_hz,
                                     (*echo)->canceller().stats())
                              .c_str());
      next_report_at += near->rate_hz;
    }
  }
  auto written = vrn::tools::write_wav(out_path, vrn::pipeline::kOutputRateHz, 1, cancelled);
  if (!written) {
    vrn::diag::line("vrn-aec: " + written.error());
    return 1;
  }
  return 0;
}
