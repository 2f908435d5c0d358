/*
 * Checks the meeting analysis on synthetic speech with known answers. bursts() makes a far-end and
 * a near-end track, mix() combines them into recordings with a chosen echo, gain and start offset,
 * and the tests expect find_offset() and analyse_meeting() to recover those numbers.
 */
#include "common/meeting_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vrn::tools {
namespace {

using Track = std::vector<std::int16_t>;

// Times in seconds; the start is included and the end is not.
struct Burst {
  double start_s;
  double end_s;
};

// Noise bursts with a 4 Hz syllable-like swell; deterministic per seed.
Track bursts(const std::vector<Burst>& schedule, double total_s, std::uint32_t seed) {
  Track track(static_cast<std::size_t>(total_s * kAnalysisRateHz));
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < track.size(); ++i) {
    // The generator advances on every sample, also between bursts, so the noise at a given time
    // depends on the seed and not on the schedule.
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / kAnalysisRateHz;
    for (const Burst& burst : schedule) {
      if (t >= burst.start_s && t < burst.end_s) {
        // The upper 24 bits give -0.5 to just under 0.5. With the swell between 0.2 and 1.0 and
        // the factor 16000, samples stay within 8000 either way.
        const double noise = static_cast<double>(state >> 8) / (1u << 24) - 0.5;
        const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
        track[i] = static_cast<std::int16_t>(noise * 16000 * swell);
      }
    }
  }
  return track;
}

// lead zeros, then a * x[i - delay] + b * y[i], cut to `length` after the lead.
Track mix(const Track& x, double a, std::size_t delay, const Track& y, double b,
          std::int64_t lead) {
  Track out;
  for (std::int64_t i = 0; i < lead; ++i)
    out.push_back(0);
  // A negative lead drops samples instead of adding zeros: with -1000 the output starts at
  // y[1000], as if the recording had begun late.
  const std::size_t from = lead < 0 ? static_cast<std::size_t>(-lead) : 0;
  for (std::size_t i = from; i < y.size(); ++i) {
    const double echo = i >= delay ? x[i - delay] : 0;
    // The sum must fit 16 bits. The loudest mix here is 0.3 * 8000 + 8000 = 10400, far below
    // 32767.
    out.push_back(static_cast<std::int16_t>(std::lround(a * echo + b * y[i])));
  }
  return out;
}

const Track kSilence(8 * kAnalysisRateHz, 0);
// Together the two schedules give each kind of span: far end alone for about 4.2 s, near end alone
// from 3.6 to 4.6 s, and both at once from 6.0 to 6.8 s. Moving a burst changes the seconds that
// the tests below require.
const Track kFar = bursts({{0.5, 3.0}, {5.0, 7.5}}, 8.0, 1);
const Track kNear = bursts({{3.6, 4.6}, {6.0, 6.8}}, 8.0, 2);

TEST(MeetingAnalysis, FindsTheOffsetOfATrackInAStream) {
  const struct { std::int64_t lead; } cases[] = {{0}, {1234}, {-1000}, {16003}};
  for (const auto& c : cases) {
    const Track stream = mix(kFar, 0, 0, kFar, 1.0, c.lead);
    auto offset = find_offset(kFar, stream, 3 * kAnalysisRateHz);
    ASSERT_TRUE(offset.ok()) << offset.error();
    EXPECT_EQ(offset->offset, c.lead);
    EXPECT_GT(offset->correlation, 0.99);
  }
  // Noise from different seeds does not correlate, so the search must fail rather than return its
  // best poor match.
  EXPECT_FALSE(find_offset(kFar, kNear, 3 * kAnalysisRateHz).ok());
}

TEST(MeetingAnalysis, MeasuresEchoReductionAndNearEndSurvival) {
  constexpr double kEchoGain = 0.3;        // echo path -10.5 dB
  constexpr std::size_t kEchoDelay = 640;  // 40 ms
  const struct {
    double residual_gain;  // echo left in `You`, against the raw echo
    double near_gain;      // near end kept in `You`
    double erle_db;
    double near_kept_db;
  } cases[] = {
      {0.01, 1.0, 40.0, 0.0},
      {0.1, 1.0, 20.0, 0.0},
      {1.0, 1.0, 0.0, 0.0},
      {0.01, 0.5, 40.0, -6.02},
  };
  for (const auto& c : cases) {
    // The three recordings start at different offsets, so a mix-up between them, or an assumed
    // common start, would show.
    const Track them = mix(kFar, 0, 0, kFar, 1.0, 700);
    const Track raw = mix(kFar, kEchoGain, kEchoDelay, kNear, 1.0, 3000);
    const Track you = mix(kFar, kEchoGain * c.residual_gain, kEchoDelay, kNear, c.near_gain, 2100);
    MeetingInput input{kFar, kNear, them, you, raw, 0.5};
    auto figures = analyse_meeting(input);
    ASSERT_TRUE(figures.ok()) << figures.error();
    EXPECT_EQ(figures->them_offset, 700);
    EXPECT_EQ(figures->you_offset, 2100);
    EXPECT_EQ(figures->raw_mic_offset, 3000);
    ASSERT_TRUE(figures->erle_db && figures->echo_path_db && figures->near_kept_db &&
                figures->double_talk_kept_db);
    EXPECT_NEAR(*figures->erle_db, c.erle_db, 0.5) << c.residual_gain;
    EXPECT_NEAR(*figures->echo_path_db, 20 * std::log10(kEchoGain), 0.5);
    EXPECT_NEAR(*figures->near_kept_db, c.near_kept_db, 0.5);
    EXPECT_NEAR(*figures->double_talk_kept_db, c.near_kept_db, 0.5);
    EXPECT_GT(figures->echo_only_seconds, 3.0);
    EXPECT_GT(figures->double_talk_seconds, 0.5);
  }
}

TEST(MeetingAnalysis, SilentOutputGivesAFiniteErle) {
  const Track them = mix(kFar, 0, 0, kFar, 1.0, 0);
  const Track raw = mix(kFar, 0.3, 640, kNear, 1.0, 0);
  // With an echo gain of 0 the output is exactly zero while only the far end speaks. A plain power
  // ratio would divide by zero there; the result must stay finite yet large.
  const Track you = mix(kFar, 0, 0, kNear, 1.0, 0);
  auto figures = analyse_meeting({kFar, kNear, them, you, raw, 0.5});
  ASSERT_TRUE(figures.ok()) << figures.error();
  ASSERT_TRUE(figures->erle_db.has_value());
  EXPECT_TRUE(std::isfinite(*figures->erle_db));
  EXPECT_GT(*figures->erle_db, 60.0);
}

}  // namespace
}  // namespace vrn::tools
