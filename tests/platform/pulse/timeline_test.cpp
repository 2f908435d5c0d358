#include "platform/pulse/timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vrn::platform::pulse {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kBlockSamples = 480;  // 10 ms, per channel
constexpr std::int64_t kMs = 1'000'000;

struct Delivery {
  std::uint64_t samples;
  std::int64_t now_ns;
  std::uint64_t hole_samples_before = 0;
};

// Blocks of 10 ms captured on a clock that runs `ppm` faster than the
// stream, each handed over `delay(i)` after it ended.
template <class Delay>
std::vector<Delivery> deliveries(int blocks, double ppm, Delay delay) {
  std::vector<Delivery> out;
  for (int i = 0; i < blocks; ++i) {
    double end_ns = (i + 1) * 10.0 * kMs * (1.0 + ppm * 1e-6);
    out.push_back({kBlockSamples, 1'000 * kMs + static_cast<std::int64_t>(end_ns) + delay(i)});
  }
  return out;
}

struct Outcome {
  std::uint64_t samples_skipped = 0;         // jumps of the sample position
  std::int64_t largest_forward_step_ns = 0;  // start-to-start minus block length
};

Outcome run(const std::vector<Delivery>& script) {
  Timeline timeline(kRate);
  Outcome outcome;
  std::uint64_t expected_sample = 0;
  std::int64_t previous_start = 0;
  bool first = true;
  for (const auto& delivery : script) {
    if (delivery.hole_samples_before)
      timeline.on_hole(delivery.hole_samples_before);
    Timeline::Block block = timeline.on_block(delivery.samples, delivery.now_ns);
    outcome.samples_skipped += block.first_sample - expected_sample;
    expected_sample = block.first_sample + delivery.samples;
    if (!first) {
      std::int64_t step = block.start_ns - previous_start - 10 * kMs;
      outcome.largest_forward_step_ns = std::max(outcome.largest_forward_step_ns, step);
    }
    previous_start = block.start_ns;
    first = false;
  }
  return outcome;
}

TEST(Timeline, HealthyStreamsNeverShowAGap) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> wander(0, 8 * kMs);
  struct Case {
    std::string name;
    std::vector<Delivery> script;
  };
  std::vector<Case> cases = {
      {"exact", deliveries(3000, 0, [](int) { return 0; })},
      {"first block late", deliveries(3000, 0, [](int i) { return i == 0 ? 8 * kMs : 0; })},
      {"wander of 8 ms", deliveries(3000, 0, [&](int) { return wander(random); })},
      {"clock 300 ppm fast", deliveries(12000, 300, [&](int) { return wander(random); })},
      {"clock 300 ppm slow", deliveries(12000, -300, [&](int) { return wander(random); })},
      // Client starved for 150 ms, then reads the backlog at once.
      {"stall then burst",
       deliveries(3000, 0, [](int i) { return i >= 100 && i < 115 ? (115 - i) * 10 * kMs : 0; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = run(c.script);
    EXPECT_EQ(outcome.samples_skipped, 0u);
    // A capture gap rule fires above 2 ms.
    EXPECT_LT(outcome.largest_forward_step_ns, 2 * kMs);
  }
}

TEST(Timeline, AFirstBlockAPeriodAheadOfTheRestSettlesWithoutAGap) {
  // PipeWire periods of 512, 1024 and 2048 samples at 48 kHz.
  for (std::int64_t ahead_ns : {10'666'667, 21'333'333, 42'666'667}) {
    SCOPED_TRACE(ahead_ns);
    const auto script = deliveries(400, 0, [=](int i) { return i == 0 ? 0 : ahead_ns; });
    Timeline timeline(kRate);
    std::int64_t previous_start = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
      const Timeline::Block block = timeline.on_block(script[i].samples, script[i].now_ns);
      if (i > 0) {
        EXPECT_LT(block.start_ns - previous_start - 10 * kMs, 2 * kMs) << "block " << i;
      }
      previous_start = block.start_ns;
      // Two seconds in, each block starts where the steady pace puts it.
      if (i >= 200) {
        const std::int64_t steady_start_ns = script[i].now_ns - 10 * kMs;
        EXPECT_NEAR(static_cast<double>(block.start_ns), static_cast<double>(steady_start_ns),
                    static_cast<double>(kMs))
            << "block " << i;
      }
    }
  }
}

// Blocks of 10 ms; from block `from` on the client reads `stall_ms` late and
// then catches up with the backlog in one burst.
std::vector<Delivery> stalled(int blocks, int from, int stall_ms) {
  return deliveries(blocks, 0, [=](int i) -> std::int64_t {
    const int burst = stall_ms / 10;
    return i >= from && i < from + burst ? (from + burst - i) * 10 * kMs : 0;
  });
}

TEST(Timeline, LateButCompleteBlocksKeepTheirPlace) {
  for (int stall_ms : {300, 650, 2000, 25000}) {
    SCOPED_TRACE(stall_ms);
    Outcome outcome = run(stalled(6000, 200, stall_ms));
    EXPECT_EQ(outcome.samples_skipped, 0u);
    EXPECT_LT(outcome.largest_forward_step_ns, 2 * kMs);
  }
}

TEST(Timeline, ReportedHoleMovesTheSamplePosition) {
  auto hole = deliveries(300, 0, [](int) { return 0; });
  hole[150].hole_samples_before = 4800;
  EXPECT_EQ(run(hole).samples_skipped, 4800u);
}

// Timing reports, one a second: the latency the server gives, `behind_ms`
// further behind the clock than a healthy stream. A report taken while the
// client is `backlog_ms` behind comes before that much audio is read; the
// client reads it in one burst right after.
struct TimingReport {
  std::int64_t behind_ms;
  std::int64_t backlog_ms = 0;
};

struct TimingCase {
  std::string name;
  std::vector<TimingReport> reports;
  std::uint64_t min_skipped, max_skipped;
  std::int64_t loss_ns = Timeline::kLossNs;
};

TEST(Timeline, TimingReportsShowDroppedSamples) {
  std::vector<TimingCase> cases = {
      {"healthy spread", {{0}, {9}, {3}, {10}, {0}, {7}, {2}, {10}, {5}}, 0, 0},
      {"server late once, then caught up", {{0}, {2}, {1}, {4000}, {1}, {0}, {2}}, 0, 0},
      {"100 ms dropped", {{0}, {2}, {1}, {100}, {101}, {0}, {2}}, 4800 - 96, 4800 + 96},
      {"source stopped 0.5 s", {{0}, {5}, {1}, {520}, {522}, {1}, {3}}, 24000, 25000},
      {"server late, then 100 ms short",
       {{0}, {1}, {0}, {300}, {100}, {101}, {0}},
       4800 - 48,
       4800 + 48},
      {"server catching up slowly", {{0}, {1}, {0}, {900}, {600}, {300}, {40}, {0}, {1}}, 0, 0},
      {"below the loss level", {{0}, {2}, {1}, {25}, {26}, {25}, {25}}, 0, 0},
      // PipeWire after a client stall: steadily short while the backlog lasts
      // (at most the second between reports).
      {"short only while backlogged", {{0}, {2}, {1}, {40, 900}, {42, 950}, {1}, {0}}, 0, 0},
      {"dropped during a backlog",
       {{0}, {2}, {1}, {100, 900}, {100, 950}, {100}, {101}, {0}},
       4800 - 96,
       4800 + 96},
      // PipeWire: a client asking for a long latency raises the graph's
      // period from 256 to 2048 samples; its reports then read 43 ms short.
      {"graph period raised",
       {{0}, {2}, {1}, {43}, {45}, {44}, {43}},
       0,
       0,
       Timeline::kGraphLossNs},
      {"graph source stopped 0.5 s",
       {{0}, {5}, {1}, {520}, {522}, {1}, {3}},
       24000,
       25000,
       Timeline::kGraphLossNs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline(kRate, c.loss_ns);
    std::int64_t now = 1'000 * kMs;
    timeline.on_block(kBlockSamples, now);
    std::uint64_t read = kBlockSamples;
    std::uint64_t skipped = 0;
    auto read_block = [&] {
      Timeline::Block placed = timeline.on_block(kBlockSamples, now);
      skipped += placed.first_sample - read;
      read = placed.first_sample + kBlockSamples;
    };
    for (const TimingReport& report : c.reports) {
      const int unread_blocks = static_cast<int>(report.backlog_ms / 10);
      for (int block = 0; block < 100; ++block) {
        now += 10 * kMs;
        if (block < 100 - unread_blocks)
          read_block();
      }
      // The server's latency: what it captured beyond the samples read, less
      // whatever it dropped that the timeline has not skipped yet.
      const std::int64_t lost_before = static_cast<std::int64_t>(skipped) * 1'000'000'000 / kRate;
      timeline.on_timing(5 * kMs + report.backlog_ms * kMs - report.behind_ms * kMs + lost_before,
                         now);
      for (int block = 0; block < unread_blocks; ++block)
        read_block();
    }
    now += 10 * kMs;
    read_block();
    EXPECT_GE(skipped, c.min_skipped);
    EXPECT_LE(skipped, c.max_skipped);
  }
}

TEST(Timeline, CaptureInstantsFollowTheSamples) {
  Timeline timeline(kRate);
  Timeline::Block first = timeline.on_block(kBlockSamples, 50 * kMs);
  EXPECT_EQ(first.first_sample, 0u);
  EXPECT_EQ(first.start_ns, 40 * kMs);
  Timeline::Block second = timeline.on_block(960, 75 * kMs);
  EXPECT_EQ(second.first_sample, kBlockSamples);
  EXPECT_EQ(second.start_ns, 50 * kMs);
  timeline.on_hole(240);
  Timeline::Block third = timeline.on_block(kBlockSamples, 90 * kMs);
  EXPECT_EQ(third.first_sample, kBlockSamples + 960 + 240);
  EXPECT_EQ(third.start_ns, 75 * kMs);
  // Handed over before it could have ended: the anchor was late, move it back.
  Timeline::Block fourth = timeline.on_block(kBlockSamples, 93 * kMs);
  EXPECT_EQ(fourth.start_ns, 83 * kMs);
  EXPECT_EQ(timeline.samples_to_ns(kRate * 3 + 24), 3'000'500'000);
}

TEST(Timeline, DaysOfSamplesKeepExactInstants) {
  Timeline timeline(kRate);
  timeline.on_block(kBlockSamples, 10 * kMs);  // anchored: sample 0 at 0 ns
  constexpr std::int64_t kHundredHoursNs = 100LL * 3600 * 1'000'000'000;
  timeline.on_hole(static_cast<std::uint64_t>(100LL * 3600 * kRate) - kBlockSamples);
  Timeline::Block late = timeline.on_block(kBlockSamples, kHundredHoursNs + 10 * kMs);
  EXPECT_EQ(late.start_ns, kHundredHoursNs);
}

}  // namespace
}  // namespace vrn::platform::pulse
