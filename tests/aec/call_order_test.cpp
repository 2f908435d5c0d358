// The canceller through both capture pipelines, with the two capture threads'
// deliveries in the orders a real system produces: steady, in bursts, the
// echo arriving before its reference, the reference absent or stalled, and
// different device rates. What counts is the echo left in the microphone
// channel and that the microphone keeps flowing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "aec/echo_path.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "pipeline/ordered_canceller.hpp"

namespace vrn::aec {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kDeviceBlockMs = 10;
constexpr double kEchoDelayS = 0.040;
constexpr double kEchoGain = 0.3;  // about -10 dB

// Far-end sound that can be sampled at any rate: many tones at random
// frequencies and phases (noise-like), under a slow envelope. The
// microphone hears it kEchoDelayS later and kEchoGain weaker.
class Room {
 public:
  Room() {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> frequency(120.0, 6500.0),
        phase(0.0, 2 * std::numbers::pi);
    for (int i = 0; i < 96; ++i)
      tones_.push_back({frequency(random), phase(random)});
  }

  // `seconds` of one side at `rate_hz`: the far end itself or its echo.
  std::vector<float> render(std::uint32_t rate_hz, double seconds, bool echo) const {
    const auto count = static_cast<std::size_t>(seconds * rate_hz);
    std::vector<float> samples(count, 0.0f);
    const double shift = echo ? kEchoDelayS : 0.0;
    for (const Tone& tone : tones_) {
      const double step = 2 * std::numbers::pi * tone.frequency / rate_hz;
      std::complex<double> phasor =
          std::polar(1.0, tone.phase - 2 * std::numbers::pi * tone.frequency * shift);
      const std::complex<double> turn = std::polar(1.0, step);
      for (std::size_t i = 0; i < count; ++i) {
        samples[i] += static_cast<float>(phasor.imag());
        phasor *= turn;
      }
    }
    const double scale = 0.5 / std::sqrt(static_cast<double>(tones_.size()));
    for (std::size_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(i) / rate_hz - shift;
      const double envelope = t < 0 ? 0.0 : 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.7 * t);
      samples[i] = static_cast<float>(samples[i] * scale * envelope * (echo ? kEchoGain : 1.0));
    }
    return samples;
  }

 private:
  struct Tone {
    double frequency;
    double phase;
  };
  std::vector<Tone> tones_;
};

enum class Side { Tap, Mic };

// How late (ms, beyond its own end) the device block `block` of a side is
// delivered; nothing means never.
using Lateness = std::function<std::optional<std::int64_t>(Side side, std::int64_t block)>;

struct Outcome {
  double reduction_db;         // echo power in / out over the last 3 s
  std::size_t mic_samples_in;  // at 16 kHz
  std::size_t mic_samples_out;
  std::size_t longest_hold_ms;
  // Longest time between two microphone deliveries: blocks go only when one
  // comes.
  std::int64_t longest_mic_gap_ms;
};

double mean_power(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples)
    sum += static_cast<double>(s) * s;
  return sum / static_cast<double>(samples.size());
}

// The script's clock: deliveries happen at their own time, not the machine's.
std::int64_t g_now_ns = 0;
std::int64_t script_now() {
  return g_now_ns;
}

Outcome run(const Room& room, std::uint32_t tap_rate, std::uint32_t mic_rate,
            const Lateness& late) {
  constexpr double kSeconds = 12;
  EchoPathHandle path = new_echo_path().value();
  auto tap = pipeline::ChannelPipeline::create(tap_rate, 1, path, pipeline::AecRole::Render);
  auto mic = pipeline::ChannelPipeline::create(mic_rate, 1, path, pipeline::AecRole::Capture);
  EXPECT_TRUE(tap.ok() && mic.ok());
  mic->set_clock(&script_now);
  const std::vector<float> far = room.render(tap_rate, kSeconds, false);
  const std::vector<float> echo = room.render(mic_rate, kSeconds, true);

  struct Delivery {
    std::int64_t at_ms;
    Side side;
    std::int64_t block;
  };
  std::vector<Delivery> deliveries;
  const std::int64_t blocks = static_cast<std::int64_t>(kSeconds * 1000) / kDeviceBlockMs;
  for (Side side : {Side::Tap, Side::Mic}) {
    for (std::int64_t block = 0; block < blocks; ++block) {
      if (auto lateness = late(side, block))
        deliveries.push_back({(block + 1) * kDeviceBlockMs + *lateness, side, block});
    }
  }
  std::stable_sort(deliveries.begin(), deliveries.end(),
                   [](const Delivery& a, const Delivery& b) { return a.at_ms < b.at_ms; });

  std::vector<std::int16_t> mic_out;
  std::int64_t longest_mic_gap_ms = 0, last_mic_ms = 0;
  for (const Delivery& delivery : deliveries) {
    if (delivery.side == Side::Mic) {
      longest_mic_gap_ms = std::max(longest_mic_gap_ms, delivery.at_ms - last_mic_ms);
      last_mic_ms = delivery.at_ms;
    }
    const bool is_tap = delivery.side == Side::Tap;
    const std::uint32_t rate = is_tap ? tap_rate : mic_rate;
    const std::vector<float>& source = is_tap ? far : echo;
    const auto block_size = static_cast<std::size_t>(rate / 100);  // mono
    std::span<const float> samples(source.data() + delivery.block * block_size, block_size);
    pipeline::ChannelPipeline& pipeline = is_tap ? *tap : *mic;
    g_now_ns = delivery.at_ms * kMs;
    pipeline.set_capture_instant(delivery.block * kDeviceBlockMs * kMs);
    for (auto frame : pipeline.push(samples)) {
      if (!is_tap)
        mic_out.insert(mic_out.end(), frame.begin(), frame.end());
    }
  }

  Outcome outcome{};
  outcome.mic_samples_in = static_cast<std::size_t>(kSeconds * 16000);
  outcome.mic_samples_out = mic_out.size();
  outcome.longest_mic_gap_ms = longest_mic_gap_ms;
  const auto& hold = path->counters().hold_ms;
  for (std::size_t ms = 0; ms < hold.size(); ++ms) {
    if (hold[ms].load() > 0)
      outcome.longest_hold_ms = ms;
  }
  // The last 3 s the channel sent, against the same stretch of input.
  const std::size_t window = 3 * 16000;
  if (mic_out.size() < window)
    return outcome;
  const std::size_t from_16k = mic_out.size() - window;
  std::vector<float> out(window);
  for (std::size_t i = 0; i < window; ++i)
    out[i] = mic_out[from_16k + i] / 32767.0f;
  const auto from_in = from_16k * mic_rate / 16000;
  const double in =
      mean_power(std::span<const float>(echo).subspan(from_in, window * mic_rate / 16000));
  outcome.reduction_db = 10 * std::log10(in / std::max(mean_power(out), 1e-20));
  return outcome;
}

TEST(CancellerCallOrder, EchoIsRemovedWhateverOrderTheBlocksArriveIn) {
  struct Case {
    const char* name;
    std::uint32_t tap_rate;
    std::uint32_t mic_rate;
    Lateness late;
    // 0: no reference, nothing to remove. In order, this signal loses about
    // 24 dB of echo in every case; out of order, far less.
    double min_reduction_db;
  };
  const Lateness steady = [](Side side, std::int64_t) {
    return std::optional<std::int64_t>(side == Side::Tap ? 0 : 1);
  };
  const Case cases[] = {
      {"steady interleaving", 48000, 48000, steady, 20},
      {"bursts of 20 of each kind", 48000, 48000,
       [](Side side, std::int64_t block) {
         // Each side delivers 20 blocks at once, the two out of phase.
         const std::int64_t phase = side == Side::Tap ? block % 20 : (block + 10) % 20;
         return std::optional<std::int64_t>((19 - phase) * kDeviceBlockMs);
       },
       20},
      {"echo before its reference", 48000, 48000,
       [](Side side, std::int64_t) {
         return std::optional<std::int64_t>(side == Side::Tap ? 70 : 0);
       },
       20},
      {"reference absent", 48000, 48000,
       [](Side side, std::int64_t) {
         return side == Side::Tap ? std::nullopt : std::optional<std::int64_t>(0);
       },
       0},
      {"reference stalled for 1 s, then its backlog", 48000, 48000,
       [](Side side, std::int64_t block) {
         const bool stalled = side == Side::Tap && block >= 400 && block < 500;
         return std::optional<std::int64_t>(stalled ? (500 - block) * kDeviceBlockMs : 0);
       },
       20},
      {"44.1 kHz system audio, 48 kHz microphone", 44100, 48000, steady, 20},
  };
  const Room room;
  for (const Case& c : cases) {
    const Outcome outcome = run(room, c.tap_rate, c.mic_rate, c.late);
    if (c.min_reduction_db > 0) {
      EXPECT_GE(outcome.reduction_db, c.min_reduction_db) << c.name;
    }
    // The microphone keeps flowing: no block waits longer than the bound
    // (or, when the microphone itself comes in bursts, than the next burst),
    // and all of it but the frame being filled and the blocks allowed to wait
    // at the end has been sent.
    const std::int64_t longest_wait_ms =
        std::max(pipeline::OrderedCanceller::kMaxHoldNs / kMs, outcome.longest_mic_gap_ms);
    EXPECT_LE(static_cast<std::int64_t>(outcome.longest_hold_ms), longest_wait_ms) << c.name;
    const auto may_wait =
        static_cast<std::size_t>(pipeline::kFrameSamples + 16000 * (longest_wait_ms + 30) / 1000);
    EXPECT_GE(outcome.mic_samples_out + may_wait, outcome.mic_samples_in) << c.name;
    std::printf("%s: %.1f dB, longest hold %zu ms\n", c.name, outcome.reduction_db,
                outcome.longest_hold_ms);
  }
}

}  // namespace
}  // namespace vrn::aec
