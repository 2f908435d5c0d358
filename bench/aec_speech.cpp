// Echo cancellation on speech, end to end through both channel pipelines.
// The far end is synthetic speech (espeak-ng, generated into a temporary
// folder); the microphone hears it through a simulated room: 40 ms delay,
// -10 dB, a decaying tail of reflections and a little noise. Both sides run
// at 48 kHz in 10 ms callbacks, as a session's tap and microphone would.
//
// Prints ERLE per second and its mean after 10 s, how much of a near-end
// talker survives during double talk, and ERLE when the far end reaches the
// canceller earlier or later than the microphone, and over echo paths from a
// wired speaker's to a Bluetooth speaker's (which adds 150 to 300 ms); and
// ERLE per second around a reset of the canceller in the middle of speech.
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aec/echo_path.hpp"
#include "common/wav.hpp"
#include "pipeline/channel_pipeline.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = kRate / 100;
constexpr std::size_t kRate16 = 16000;

using vrn::pipeline::AecRole;
using vrn::pipeline::ChannelPipeline;

const char* const kFarText =
    "Good morning everyone, thanks for joining. Let's start with the quarterly numbers. Revenue "
    "grew by twelve percent compared to last year, mostly because of the new subscription plans. "
    "Costs stayed flat, although travel went up a little in the last month. The support team "
    "closed more tickets than ever, and the average response time dropped to under two hours. "
    "Next, the product roadmap. We plan to ship the offline mode in March, followed by the new "
    "reporting dashboard in May. Please send me your questions before Friday, and we will go "
    "through them together in the next meeting. Does anyone have anything to add right now?";
const char* const kNearText =
    "Yes, I have a question about the reporting dashboard. Will it include the export to "
    "spreadsheets that customers asked for last year, and can we see a preview before May?";

std::optional<std::vector<float>> speak(const std::filesystem::path& dir, const char* name,
                                        const char* voice, const char* text) {
  const std::filesystem::path path = dir / name;
  const std::string command =
      std::string("espeak-ng -v ") + voice + " -s 160 -w '" + path.string() + "' \"" + text + "\"";
  if (std::system(command.c_str()) != 0)
    return std::nullopt;
  auto wav = vrn::tools::read_wav(path.string());
  if (!wav || wav->channels != 1)
    return std::nullopt;
  // To the device rate.
  std::vector<float> out(
      static_cast<std::size_t>(wav->samples.size() * double(kRate) / wav->rate_hz) + 16);
  std::size_t done = 0;
  if (soxr_oneshot(wav->rate_hz, kRate, 1, wav->samples.data(), wav->samples.size(), nullptr,
                   out.data(), out.size(), &done, nullptr, nullptr, nullptr) != nullptr) {
    return std::nullopt;
  }
  out.resize(done);
  return out;
}

// The microphone's view of the loudspeaker, `path_ms` after the far end.
std::vector<float> room_echo(const std::vector<float>& far, std::size_t path_ms = 40,
                             float noise_rms = 0.001f) {
  const std::size_t direct = kRate * path_ms / 1000;
  struct Tap {
    std::size_t lag;
    float gain;
  };
  std::vector<Tap> taps{{direct, 0.316f}};  // -10 dB
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> lag(1, kRate * 60 / 1000);
  std::normal_distribution<float> gain(0.0f, 1.0f);
  for (int i = 0; i < 60; ++i) {
    const std::size_t extra = lag(random);
    const float decay = std::exp(-static_cast<float>(extra) / (0.015f * kRate));
    taps.push_back({direct + extra, 0.316f * 0.15f * gain(random) * decay});
  }
  std::normal_distribution<float> noise(0.0f, noise_rms);  // -60 dBFS unless told
  std::vector<float> mic(far.size());
  for (std::size_t n = 0; n < mic.size(); ++n) {
    float sum = noise(random);
    for (const Tap& tap : taps) {
      if (n >= tap.lag)
        sum += tap.gain * far[n - tap.lag];
    }
    mic[n] = sum;
  }
  return mic;
}

// The far end as it reaches the canceller: `lead_ms` earlier than the
// microphone's timeline (negative: later).
std::vector<float> delivered(const std::vector<float>& far, long lead_ms) {
  const long shift = lead_ms * static_cast<long>(kRate) / 1000;
  std::vector<float> out(far.size(), 0.0f);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const long source = static_cast<long>(n) + shift;
    if (source >= 0 && source < static_cast<long>(far.size()))
      out[n] = far[source];
  }
  return out;
}

// `reset_at`: the device sample before which the canceller is reset.
std::vector<float> to16k(const std::vector<float>& device, const vrn::aec::EchoPathHandle& echo,
                         const std::vector<float>* reference,
                         std::optional<std::size_t> reset_at = std::nullopt) {
  auto render = ChannelPipeline::create(kRate, 1, echo, AecRole::Render);
  auto capture = ChannelPipeline::create(kRate, 1, echo, AecRole::Capture);
  std::vector<float> out;
  for (std::size_t at = 0; at + kBlock <= device.size(); at += kBlock) {
    if (echo && reset_at == at)
      static_cast<void>(echo->canceller().reinitialize());
    if (reference != nullptr) {
      static_cast<void>(render->push(std::span<const float>(*reference).subspan(at, kBlock)));
    }
    for (auto frame : capture->push(std::span<const float>(device).subspan(at, kBlock))) {
      for (std::int16_t s : frame)
        out.push_back(s / 32767.0f);
    }
  }
  return out;
}

struct Cancelled {
  std::vector<float> out16;
  vrn::aec::AecStats stats;  // at the end
};

Cancelled cancel(const std::vector<float>& mic, const std::vector<float>& reference,
                 std::optional<std::size_t> reset_at = std::nullopt) {
  auto echo = vrn::aec::new_echo_path();
  if (!echo) {
    std::fprintf(stderr, "%s\n", echo.error().c_str());
    std::exit(1);
  }
  std::vector<float> out16 = to16k(mic, *echo, &reference, reset_at);
  return {std::move(out16), (*echo)->canceller().stats()};
}

// The canceller's output lags its input by its own block; found by
// correlation so that input and output are compared sample for sample.
std::size_t output_lag(const std::vector<float>& in16, const std::vector<float>& out16) {
  std::size_t best = 0;
  double best_correlation = -1;
  for (std::size_t lag = 0; lag < 320; ++lag) {
    double sum = 0;
    for (std::size_t i = 0; i + lag < std::min(in16.size(), out16.size()); ++i) {
      sum += double(in16[i]) * out16[i + lag];
    }
    if (sum > best_correlation)
      best_correlation = sum, best = lag;
  }
  return best;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i)
    sum += double(x[i]) * x[i];
  return sum;
}

// ERLE of each second in which the echo is loud enough to measure.
void print_per_second(const std::vector<std::optional<double>>& erle, std::size_t from = 0) {
  for (std::size_t s = from; s < erle.size(); ++s) {
    if ((s - from) % 10 == 0)
      std::printf("\n  %2zu s:", s);
    if (erle[s]) {
      std::printf(" %5.1f", *erle[s]);
    } else {
      std::printf("     -");
    }
  }
  std::printf("\n");
}

std::vector<std::optional<double>> erle_per_second(const std::vector<float>& mic16,
                                                   const std::vector<float>& out16,
                                                   std::size_t lag) {
  std::vector<std::optional<double>> result;
  for (std::size_t s = 0; (s + 1) * kRate16 + lag <= std::min(mic16.size(), out16.size()); ++s) {
    const double in = energy(mic16, s * kRate16, (s + 1) * kRate16);
    const double out = energy(out16, s * kRate16 + lag, (s + 1) * kRate16 + lag);
    if (in / kRate16 < 1e-5 || out <= 0) {  // speech pause: below -50 dBFS
      result.push_back(std::nullopt);
    } else {
      result.push_back(10 * std::log10(in / out));
    }
  }
  return result;
}

double mean_from(const std::vector<std::optional<double>>& values, std::size_t first) {
  double sum = 0;
  int count = 0;
  for (std::size_t i = first; i < values.size(); ++i) {
    if (values[i])
      sum += *values[i], ++count;
  }
  return count ? sum / count : NAN;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vrn-aec-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    return 1;
  const std::filesystem::path dir = pattern;
  auto far_once = speak(dir, "far.wav", "en-us", kFarText);
  auto near_voice_once = speak(dir, "near.wav", "en+f3", kNearText);
  std::filesystem::remove_all(dir);
  if (!far_once || !near_voice_once) {
    std::fprintf(stderr, "espeak-ng failed\n");
    return 1;
  }
  // Forty seconds of far-end talk.
  std::vector<float> far;
  while (far.size() < 40 * kRate)
    far.insert(far.end(), far_once->begin(), far_once->end());
  far.resize(40 * kRate);
  const std::vector<float> echo = room_echo(far);
  const std::vector<float> echo16 = to16k(echo, nullptr, nullptr);

  std::printf(
      "far end %.1f s of speech at %u Hz; echo path 40 ms, -10 dB, 60 ms tail, noise -60 dBFS\n",
      far.size() / double(kRate), kRate);
  // Noise at the microphone alone (silence as the far end) shows how far
  // the canceller's output lags its input.
  std::vector<float> probe(5 * kRate);
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& sample : probe)
    sample = noise(random);
  const std::size_t lag = output_lag(to16k(probe, nullptr, nullptr),
                                     cancel(probe, std::vector<float>(probe.size())).out16);
  std::printf("canceller output lag: %zu samples at 16 kHz\n", lag);

  const Cancelled main_run = cancel(echo, far);
  const auto erle = erle_per_second(echo16, main_run.out16, lag);
  std::printf("ERLE per second (dB):");
  print_per_second(erle);
  std::printf("mean ERLE after 10 s: %.1f dB (goal >= 30)\n", mean_from(erle, 10));

  // Double talk: the near-end talker speaks from 20 s on, over the far end.
  std::vector<float> voice(far.size(), 0.0f);
  const std::size_t voice_start = 20 * kRate;
  for (std::size_t i = 0; i < near_voice_once->size() && voice_start + i < voice.size(); ++i) {
    voice[voice_start + i] = 0.5f * (*near_voice_once)[i];
  }
  std::vector<float> mic(far.size());
  for (std::size_t i = 0; i < mic.size(); ++i)
    mic[i] = echo[i] + voice[i];
  // The talker as the canceller passes it with no echo around (its
  // high-pass filter and own lag included) is what double talk should keep.
  const std::vector<float> voice_passed = cancel(voice, std::vector<float>(far.size())).out16;
  const std::vector<float> dt_out16 = cancel(mic, far).out16;
  const std::size_t voice_end =
      std::min<std::size_t>({voice_passed.size(), dt_out16.size(),
                             (voice_start + near_voice_once->size()) * kRate16 / kRate});
  double cross = 0, voice_energy = 0, out_energy = 0;
  for (std::size_t i = voice_start * kRate16 / kRate; i < voice_end; ++i) {
    cross += double(dt_out16[i]) * voice_passed[i];
    voice_energy += double(voice_passed[i]) * voice_passed[i];
    out_energy += double(dt_out16[i]) * dt_out16[i];
  }
  std::printf(
      "double talk (%.1f s): near-end voice kept %.1f dB (projection on the voice without echo), "
      "output/voice energy %.1f dB (goal no worse than -3)\n",
      double(voice_end) / kRate16 - 20.0, 20 * std::log10(std::abs(cross / voice_energy)),
      10 * std::log10(out_energy / voice_energy));

  std::printf("far end reaching the canceller early (+) or late (-), echo at 40 ms:\n");
  for (long lead_ms : {0L, 50L, 200L, -20L, -60L}) {
    const Cancelled run = cancel(echo, delivered(far, lead_ms));
    const auto shifted_erle = erle_per_second(echo16, run.out16, lag);
    std::printf("  lead %+4ld ms: mean ERLE after 10 s %.1f dB, canceller delay estimate %s ms\n",
                lead_ms, mean_from(shifted_erle, 10),
                run.stats.delay_ms ? std::to_string(*run.stats.delay_ms).c_str() : "-");
  }

  // Everything before the speaker (a Bluetooth link's buffers) moves the
  // whole room along; the canceller must search that far for its echo.
  std::printf("echo path length (reference on time):\n");
  for (std::size_t path_ms : {30u, 150u, 300u, 450u, 600u, 690u, 800u}) {
    const std::vector<float> long_echo = room_echo(far, path_ms);
    const Cancelled run = cancel(long_echo, far);
    const auto path_erle = erle_per_second(to16k(long_echo, nullptr, nullptr), run.out16, lag);
    std::printf("  path %3zu ms: mean ERLE after 10 s %.1f dB, canceller delay estimate %s ms\n",
                path_ms, mean_from(path_erle, 10),
                run.stats.delay_ms ? std::to_string(*run.stats.delay_ms).c_str() : "-");
  }

  // A reset (watchdog, long capture gap, rebuild) in the middle of speech,
  // in a room without noise: whatever the canceller leaves or adds shows.
  std::printf("reset at 20 s in mid-speech, no room noise, ERLE per second (dB):\n");
  for (std::size_t path_ms : {40u, 150u, 450u}) {
    const std::vector<float> quiet_echo = room_echo(far, path_ms, 1e-7f);
    const Cancelled run = cancel(quiet_echo, far, 20 * kRate);
    std::printf("  path %3zu ms:", path_ms);
    print_per_second(erle_per_second(to16k(quiet_echo, nullptr, nullptr), run.out16, lag), 15);
  }
  return 0;
}
