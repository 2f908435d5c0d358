#include "common/canceller_timing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vrn::tools {
namespace {

constexpr std::size_t kBlocks = 400;  // 4 s

std::vector<float> noise(std::size_t samples) {
  std::vector<float> out(samples);
  std::uint32_t state = 7;
  for (float& x : out) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(state >> 8) / (1u << 24) - 0.5f;
  }
  return out;
}

// The reference is noise; the microphone is its echo `echo_lag` samples
// later, 10 dB down. `pattern` says the call order: 'R' a reference block,
// 'C' a microphone block, repeated until both streams are used up.
std::vector<CancellerCall> call_log(std::int64_t echo_lag, const std::string& pattern,
                                    std::size_t mic_blocks_first = 0) {
  const std::vector<float> reference = noise(kBlocks * kCancellerBlock);
  std::vector<CancellerCall> calls;
  std::size_t r = 0, c = 0;
  auto add = [&](bool render) {
    CancellerCall call;
    call.render = render;
    const std::size_t block = render ? r++ : c++;
    for (std::size_t i = 0; i < kCancellerBlock; ++i) {
      const auto at = static_cast<std::int64_t>(block * kCancellerBlock + i);
      if (render) {
        call.block[i] = reference[static_cast<std::size_t>(at)];
      } else if (at - echo_lag >= 0) {
        call.block[i] = 0.316f * reference[static_cast<std::size_t>(at - echo_lag)];
      }
    }
    calls.push_back(call);
  };
  for (std::size_t i = 0; i < mic_blocks_first; ++i)
    add(false);
  while (r < kBlocks && c < kBlocks) {
    for (char kind : pattern) {
      if (r < kBlocks && c < kBlocks)
        add(kind == 'R');
    }
  }
  return calls;
}

TEST(CancellerTiming, LeadOfTheReferenceFollowsCallOrderAndEchoDelay) {
  const struct {
    const char* name;
    std::int64_t echo_lag;
    std::string pattern;
    std::size_t mic_blocks_first;
    double lead_median_ms;
    double echo_first_share;
  } cases[] = {
      {"interleaved, 50 ms echo", 800, "RC", 0, 50.0, 0.0},
      {"interleaved, 5 ms echo", 80, "RC", 0, 5.0, 0.0},
      // Block k sees k - 10 reference blocks: 11 blocks short of its own
      // time, less the 5 of the echo delay. Its first 5 blocks hold no echo.
      {"reference 10 blocks late", 800, "CR", 10, -60.0, 395.0 / 400},
      // Within a burst the lead falls from 90 to 50 ms.
      {"bursts of five", 800, "RRRRRCCCCC", 0, 70.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto calls = call_log(c.echo_lag, c.pattern, c.mic_blocks_first);
    const auto figures = analyse_calls(calls, 1000);
    ASSERT_TRUE(figures.has_value()) << c.name;
    EXPECT_EQ(figures->echo_lag_samples, c.echo_lag) << c.name;
    EXPECT_GT(figures->echo_correlation, 0.99) << c.name;
    ASSERT_FALSE(figures->echo_windows.empty()) << c.name;
    EXPECT_EQ(figures->echo_windows.back().lag_samples, c.echo_lag) << c.name;
    EXPECT_NEAR(figures->lead_median_ms, c.lead_median_ms, 0.01) << c.name;
    EXPECT_NEAR(figures->echo_first_share, c.echo_first_share, 1e-9) << c.name;
  }
}

TEST(CancellerTiming, CountsImbalanceAndBursts) {
  const auto figures = analyse_calls(call_log(800, "RRRRRCCCCC"), 1000);
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->longest_render_run, 5u);
  EXPECT_EQ(figures->longest_capture_run, 5u);
  EXPECT_EQ(figures->imbalance_min, 0);
  EXPECT_EQ(figures->imbalance_max, 4);
}

// After the first 2 s, a microphone block that does not follow exactly one
// reference block counts: a burst, or two microphone blocks in a row.
TEST(CancellerTiming, CountsPairingChanges) {
  const struct {
    const char* pattern;
    std::size_t changes;
    std::vector<double> first_s;
  } cases[] = {
      {"RC", 0, {}},
      {"CR", 0, {}},
      // Every block after 2 s; the log ends before the last burst's blocks.
      {"RRRRRCCCCC", 195, {2.0, 2.01, 2.02, 2.03, 2.04}},
      // Blocks 9 and 10 of every 11 (a "CC", then an "RRC"): 18 of each.
      {"RCRCRCRCRCRCRCRCRCCRRC", 36, {2.07, 2.08, 2.18, 2.19, 2.29}},
  };
  for (const auto& c : cases) {
    const auto figures = analyse_calls(call_log(800, c.pattern), 1000);
    ASSERT_TRUE(figures.has_value()) << c.pattern;
    EXPECT_EQ(figures->pairing_changes, c.changes) << c.pattern;
    ASSERT_EQ(figures->first_pairing_changes_s.size(), c.first_s.size()) << c.pattern;
    for (std::size_t i = 0; i < c.first_s.size(); ++i)
      EXPECT_NEAR(figures->first_pairing_changes_s[i], c.first_s[i], 1e-9) << c.pattern;
  }
}

TEST(CancellerTiming, NoEchoGivesNoFigures) {
  auto calls = call_log(800, "RC");
  for (CancellerCall& call : calls) {
    if (!call.render)
      call.block.fill(0.0f);
  }
  EXPECT_FALSE(analyse_calls(calls, 1000).has_value());
}

}  // namespace
}  // namespace vrn::tools
