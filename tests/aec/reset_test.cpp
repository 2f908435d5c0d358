// A reset in the middle of the far end's speech, through the real canceller
// and both channels' pipelines: the echo must be gone again as fast as from
// a new canceller, wherever in the speech the reset lands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "aec/echo_path.hpp"
#include "pipeline/channel_pipeline.hpp"

namespace vrn::aec {
namespace {

using pipeline::AecRole;
using pipeline::ChannelPipeline;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kCallback = kRate / 100;
constexpr std::size_t kRate16 = 16000;

// Speech-like far end: noise in syllables of 0.35 s that swell and fade,
// with 0.15 s pauses, the shortest pauses between words.
std::vector<float> syllables(double seconds) {
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double in_syllable = std::fmod(static_cast<double>(i) / kRate, 0.5);
    const double swell = in_syllable < 0.35 ? std::sin(M_PI * in_syllable / 0.35) : 0.0;
    samples[i] = static_cast<float>(swell) * noise(random);
  }
  return samples;
}

// The loudspeaker heard 150 ms later, 10 dB down, with nothing else: all
// that is left in the output is echo or what the canceller adds.
std::vector<float> echo_of(const std::vector<float>& far) {
  constexpr std::size_t kDelay = kRate * 150 / 1000;
  std::vector<float> mic(far.size(), 0.0f);
  for (std::size_t i = kDelay; i < far.size(); ++i)
    mic[i] = 0.3162f * far[i - kDelay];
  return mic;
}

// Both channels through their pipelines at 48 kHz in 10 ms callbacks, the
// reference first; the canceller is reset before the callback at
// `reset_at` (samples). Without a canceller: the microphone at 16 kHz.
std::vector<float> run(const std::vector<float>& far, const std::vector<float>& mic,
                       const EchoPathHandle& echo, std::optional<std::size_t> reset_at) {
  auto render = ChannelPipeline::create(kRate, 1, echo, AecRole::Render);
  auto capture = ChannelPipeline::create(kRate, 1, echo, AecRole::Capture);
  EXPECT_TRUE(render.ok() && capture.ok());
  std::vector<float> out;
  for (std::size_t at = 0; at + kCallback <= mic.size(); at += kCallback) {
    if (echo && reset_at == at) {
      EXPECT_TRUE(echo->canceller().reinitialize().ok());
    }
    if (echo)
      static_cast<void>(render->push(std::span<const float>(far).subspan(at, kCallback)));
    for (auto frame : capture->push(std::span<const float>(mic).subspan(at, kCallback))) {
      for (std::int16_t sample : frame)
        out.push_back(sample / 32767.0f);
    }
  }
  return out;
}

double power(std::span<const float> samples) {
  double sum = 0;
  for (float sample : samples)
    sum += double(sample) * sample;
  return sum / static_cast<double>(samples.size());
}

TEST(AecReset, EchoIsGoneAgainWithinSecondsOfAResetInMidSpeech) {
  const std::vector<float> far = syllables(12);
  const std::vector<float> mic = echo_of(far);
  const std::vector<float> echo16 = run(far, mic, nullptr, std::nullopt);
  const double echo_power = power(echo16);
  struct Case {
    const char* name;
    double reset_s;
  };
  const Case cases[] = {
      {"syllable starts", 5.0},
      {"mid syllable", 5.17},
      {"in a pause", 5.4},
      {"pause ends", 5.49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto echo = new_echo_path();
    ASSERT_TRUE(echo.ok()) << echo.error();
    const std::size_t reset_at = static_cast<std::size_t>(c.reset_s * 100) * kCallback;
    const std::vector<float> out = run(far, mic, *echo, reset_at);
    // Seconds two to five after the reset: the first one is the canceller's
    // to converge in.
    const std::size_t from = reset_at * kRate16 / kRate;
    std::ostringstream figures;
    for (std::size_t second = 1; second < 5; ++second) {
      const std::size_t begin = from + second * kRate16;
      ASSERT_LE(begin + kRate16, out.size());
      const double erle =
          10 *
          std::log10(echo_power / std::max(power(std::span(out).subspan(begin, kRate16)), 1e-12));
      figures << ' ' << std::lround(erle);
      EXPECT_GE(erle, 30.0) << "second " << second + 1 << " after the reset";
    }
    RecordProperty(std::string("erle_db_") + c.name, figures.str());
    std::printf("%s: ERLE in seconds 2-5 (dB):%s\n", c.name, figures.str().c_str());
  }
}

}  // namespace
}  // namespace vrn::aec
