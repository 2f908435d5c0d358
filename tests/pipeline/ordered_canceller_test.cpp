#include "pipeline/ordered_canceller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "echo_stages.hpp"
#include "fake_processor.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "pipeline/reference_stager.hpp"
#include "pipeline/sample_conversion.hpp"
#include "support/diag_capture.hpp"

namespace vrn::pipeline {
namespace {

using testing::EchoStages;
using testing::FakeProcessor;
using testing::feed;
using testing::kBlock;
using testing::kMs;
using testing::path_around;
using testing::ramp;

TEST(OrderedCanceller, MicrophoneBlockWaitsForTheReferenceThatPrecedesIt) {
  EchoStages stages;
  auto& [processor, path, render, capture, near_out] = stages;
  const std::vector<float> input = ramp(240);

  capture.route(std::span<const float>(input).first(100), 0, 7 * kMs, near_out);
  EXPECT_EQ(capture.staged_samples(), 100u);
  capture.route(std::span<const float>(input).subspan(100, 100), 100 * 62500, 13 * kMs, near_out);
  EXPECT_EQ(capture.staged_samples(), 40u);
  EXPECT_EQ(capture.pending_blocks(), 1u);  // no reference yet
  EXPECT_TRUE(near_out.empty());

  render.stage(std::span<const float>(input).first(200), 0);
  EXPECT_EQ(processor->calls, "");  // staging the reference never calls the canceller

  capture.route(std::span<const float>(input).last(40), 200 * 62500, 15 * kMs, near_out);
  EXPECT_EQ(processor->calls, "RC");
  EXPECT_EQ(capture.pending_blocks(), 0u);
  // Complete at 13 ms, processed at 15 ms: it waited 2 ms for the reference,
  // 5 ms since its end was captured.
  EXPECT_EQ(path->counters().hold_ms[2].load(), 1u);
  EXPECT_EQ(path->counters().since_capture_ms[5].load(), 1u);
  ASSERT_EQ(near_out.size(), kBlock);
  // The block was processed in place (the fake halves it) before conversion.
  for (std::size_t i = 0; i < kBlock; ++i)
    ASSERT_EQ(near_out[i], to_i16(input[i] * 0.5f));
}

// When a waiting microphone block goes through, by how far the reference
// and the microphone have come.
TEST(OrderedCanceller, ReleaseRules) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> reference_to_ms;
    std::int64_t mic_to_ms;
    std::int64_t still_waiting;
  };
  // Blocks are fed as they end; the reference was last heard of at 10 ms.
  constexpr std::int64_t hold_ms = OrderedCanceller::kMaxHoldNs / kMs;
  constexpr std::int64_t absent_ms = OrderedCanceller::kReferenceAbsentNs / kMs;
  const Case cases[] = {
      {"reference covers the microphone", 100, 100, 0},
      {"reference 50 ms behind: covered blocks go", 50, 100, 5},
      {"blocks held as long as the bound go", 50, 100 + hold_ms, hold_ms / 10},
      {"reference absent too long: all go", 50, 20 + absent_ms, 0},
      {"no reference yet, within the bound", std::nullopt, 100, 10},
      {"no reference for too long: all go", std::nullopt, 20 + absent_ms, 0},
  };
  for (const Case& c : cases) {
    EchoStages stages;
    auto& [processor, path, render, capture, near_out] = stages;
    if (c.reference_to_ms)
      feed(render, 0, *c.reference_to_ms);
    feed(capture, 0, c.mic_to_ms, near_out);
    EXPECT_EQ(capture.pending_blocks(), c.still_waiting) << c.name;
    const std::size_t released =
        static_cast<std::size_t>(c.mic_to_ms / 10) - static_cast<std::size_t>(c.still_waiting);
    EXPECT_EQ(near_out.size(), released * kBlock) << c.name;
    EXPECT_EQ(processor->capture_blocks, released) << c.name;
  }
}

// Reference ahead of a microphone block by more than the canceller searches
// for an echo cannot be that block's echo and is dropped; any closer is
// analysed, however long the speaker's path (a Bluetooth link adds 150 to
// 300 ms to a wired speaker's tens).
TEST(OrderedCanceller, ReferenceAgesTheCancellerKeeps) {
  struct Case {
    const char* name;
    std::int64_t ended_before_ms;  // end of the reference block before the mic block starts
    bool analysed;
  };
  constexpr std::int64_t limit_ms = OrderedCanceller::kStaleReferenceNs / kMs;
  const Case cases[] = {
      {"just before the block", 0, true},
      {"a wired speaker's path", 40, true},
      {"a Bluetooth speaker's path", 300, true},
      {"a Bluetooth speaker's path with a slow sink", 450, true},
      {"as far as the canceller searches", limit_ms, true},
      {"one block further", limit_ms + 10, false},
      {"a second before", limit_ms + 1000, false},
  };
  constexpr std::int64_t mic_ms = 2000;
  for (const Case& c : cases) {
    EchoStages stages;
    auto& [processor, path, render, capture, near_out] = stages;
    const std::int64_t old_start_ms = mic_ms - c.ended_before_ms - 10;
    feed(render, old_start_ms, old_start_ms + 10, /*offset=*/1.0f);
    feed(render, mic_ms, mic_ms + 10);
    feed(capture, mic_ms, mic_ms + 10, near_out);
    EXPECT_EQ(processor->calls, std::string(c.analysed ? "RR" : "R") + "C") << c.name;
    EXPECT_EQ(path->counters().reference_blocks_stale.load(), c.analysed ? 0u : 1u) << c.name;
    // The old block, when kept, reaches the canceller first.
    ASSERT_FALSE(processor->rendered.empty()) << c.name;
    EXPECT_EQ(processor->rendered.front() >= 1.0f, c.analysed) << c.name;
  }
}

// One stream's capture instants step back and forth across the ends of the
// other's blocks, as its timeline's drift and settle steps move them. Every
// reference block that started before a microphone block ends still goes
// before it, and none that starts beyond the hysteresis does; in between, a
// block keeps the side of the one before it, so the canceller keeps one
// reference block per microphone block. When the grids truly move apart, the
// pairing changes once per move. All of it holds whichever stream steps, and
// whether the reference comes well ahead of the microphone or just after it,
// when the block past a microphone block's end has not come yet as that
// block goes.
TEST(OrderedCanceller, PairingHoldsWhileTheGridsNearlyCoincide) {
  enum class Stepping { Reference, Microphone };
  struct Case {
    const char* name;
    Stepping stepping;
    // How far reference block k lies after the microphone's block k - 1 ends:
    // offsets_ms[k / run % size].
    std::vector<double> offsets_ms;
    std::size_t run;
    std::size_t pairing_changes;
  };
  const Case cases[] = {
      {"sub-millisecond steps across the boundary", Stepping::Reference, {-0.25, 0.25}, 3, 0},
      {"settle-sized steps across it", Stepping::Reference, {-0.5, 1.0, -0.5, -2.0}, 5, 0},
      {"grids apart", Stepping::Reference, {5.0}, 1, 0},
      {"a move of 5 ms across it and back", Stepping::Reference, {-4.0, 1.0, -4.0}, 100, 2},
      {"the reference moves past the hysteresis, then steps within it",
       Stepping::Reference,
       {-0.5, 0.5, 1.5, 2.5, 3.5, 2.5, 3.5, 2.5},
       40,
       1},
      {"the microphone moves past the hysteresis, then steps within it",
       Stepping::Microphone,
       {-0.5, 0.5, 1.5, 2.5, 3.5, 2.5, 3.5, 2.5},
       40,
       1},
      {"the microphone moves the other way until the next reference block is the nearest, "
       "then steps within the hysteresis",
       Stepping::Microphone,
       {-0.5, -2.0, -3.5, -5.0, -6.5, -7.5, -6.5, -7.5},
       40,
       0},
  };
  struct Arrival {
    const char* name;
    double reference_delay_ms;  // from a reference block's end to its staging
  };
  const Arrival arrivals[] = {
      {"reference a block ahead", -20.0},
      {"reference just after the microphone", 1.0},
  };
  constexpr std::size_t kMicBlocks = 300;
  constexpr double kHysteresisMs =
      static_cast<double>(OrderedCanceller::kPairingHysteresisNs) / kMs;
  for (const Case& c : cases) {
    for (const Arrival& arrival : arrivals) {
      SCOPED_TRACE(std::string(c.name) + ", " + arrival.name);
      EchoStages stages;
      auto& [processor, path, render, capture, near_out] = stages;
      const auto offset_ms = [&c](std::size_t k) {
        return c.offsets_ms[k / c.run % c.offsets_ms.size()];
      };
      const auto reference_start_ms = [&](std::size_t k) {
        return 10.0 * static_cast<double>(k) +
               (c.stepping == Stepping::Reference ? offset_ms(k) : 0.0);
      };
      const auto mic_end_ms = [&](std::size_t j) {
        return 10.0 * static_cast<double>(j + 1) -
               (c.stepping == Stepping::Microphone ? offset_ms(j + 1) : 0.0);
      };
      // Each reference block carries its index and is staged at its end plus
      // the arrival's delay; each microphone block goes in at its end. The
      // order is the rule's, not arrival's.
      const std::vector<float> mic = ramp(kBlock);
      std::size_t staged = 0;
      double now_ms = 0.0;
      const auto stage_until = [&](double until_ms) {
        while (staged <= kMicBlocks &&
               reference_start_ms(staged) + 10.0 + arrival.reference_delay_ms <= until_ms) {
          now_ms = std::max(now_ms, reference_start_ms(staged) + 10.0 + arrival.reference_delay_ms);
          render.stage(ramp(kBlock, static_cast<float>(staged)),
                       static_cast<std::int64_t>(reference_start_ms(staged) * kMs));
          capture.advance(static_cast<std::int64_t>(now_ms * kMs), near_out);
          ++staged;
        }
      };
      for (std::size_t j = 0; j < kMicBlocks; ++j) {
        stage_until(mic_end_ms(j));
        now_ms = std::max(now_ms, mic_end_ms(j));
        capture.route(mic, static_cast<std::int64_t>((mic_end_ms(j) - 10.0) * kMs),
                      static_cast<std::int64_t>(now_ms * kMs), near_out);
      }
      // The reference that comes after the last microphone block.
      stage_until(mic_end_ms(kMicBlocks) + 20.0);

      std::size_t next_reference = 0, mic_block = 0, since_capture = 0, changes = 0;
      for (char call : processor->calls) {
        if (call == 'R') {
          ASSERT_EQ(processor->rendered[next_reference * kBlock],
                    static_cast<float>(next_reference));
          ++next_reference;
          ++since_capture;
          continue;
        }
        const double end_ms = mic_end_ms(mic_block);
        ASSERT_TRUE(next_reference == 0 ||
                    reference_start_ms(next_reference - 1) < end_ms + kHysteresisMs)
            << "block " << mic_block;
        // A block of a timeline that stepped back starts before the one ahead
        // of it ends; coming after the microphone, it cannot be foreseen and
        // goes before the next block instead.
        const bool stepped_back =
            next_reference > 0 &&
            reference_start_ms(next_reference) < reference_start_ms(next_reference - 1) + 10.0;
        ASSERT_TRUE(reference_start_ms(next_reference) >= end_ms ||
                    (stepped_back && arrival.reference_delay_ms > 0))
            << "block " << mic_block;
        if (mic_block > 0 && since_capture != 1)
          ++changes;
        since_capture = 0;
        ++mic_block;
      }
      EXPECT_GE(mic_block, kMicBlocks - 1);
      EXPECT_EQ(changes, c.pairing_changes);
    }
  }
}

// The reference stalls: blocks let go by the bound are matched with silence,
// and the reference for them, when it comes, is dropped; the canceller sees
// one reference block per microphone block throughout.
TEST(OrderedCanceller, BlockWithoutItsReferenceIsMatchedWithSilence) {
  EchoStages stages;
  auto& [processor, path, render, capture, near_out] = stages;
  constexpr std::int64_t hold_ms = OrderedCanceller::kMaxHoldNs / kMs;
  feed(render, 0, 50, /*offset=*/1.0f);
  feed(capture, 0, 80 + hold_ms, near_out);
  // 50 to 80 ms waited as long as the bound: they went with silence.
  std::string in_step;
  for (int block = 0; block < 8; ++block)
    in_step += "RC";
  EXPECT_EQ(processor->calls, in_step);
  EXPECT_EQ(processor->rendered.size(), 8 * kBlock);
  for (std::size_t i = 5 * kBlock; i < 8 * kBlock; ++i)
    ASSERT_EQ(processor->rendered[i], 0.0f);

  // The reference comes after all; the part that is too late is dropped.
  feed(render, 50, 130 + hold_ms, /*offset=*/1.0f);
  processor->calls.clear();
  feed(capture, 80 + hold_ms, 90 + hold_ms, near_out);
  std::string rest;
  for (std::int64_t block = 0; block < hold_ms / 10 + 1; ++block)
    rest += "RC";
  EXPECT_EQ(processor->calls, rest);
  EXPECT_EQ(path->counters().reference_blocks_stale.load(), 3u);
  EXPECT_EQ(near_out.size(), static_cast<std::size_t>(9 + hold_ms / 10) * kBlock);
}

// While paused neither source delivers. Blocks held at the pause go with the
// first microphone callback after it, before the new reference.
TEST(OrderedCanceller, PauseLetsHeldBlocksGoAtResume) {
  EchoStages stages;
  auto& [processor, path, render, capture, near_out] = stages;
  feed(render, 0, 100);
  feed(capture, 0, 100, near_out);
  ASSERT_EQ(capture.pending_blocks(), 0u);
  feed(capture, 100, 140, near_out);
  EXPECT_EQ(capture.pending_blocks(), 4u);  // waiting for reference at the pause

  feed(render, 2000, 2100, /*offset=*/2.0f);
  processor->calls.clear();
  processor->rendered.clear();
  feed(capture, 2000, 2010, near_out);
  // The four held blocks first (no reference came for them), then the new
  // block after its own reference.
  EXPECT_EQ(processor->calls, "CCCCRC");
  for (float sample : processor->rendered)
    ASSERT_GE(sample, 2.0f);
  EXPECT_EQ(near_out.size(), 15 * kBlock);
}

// A capture rebuild builds new sources beside the old ones, then drops the
// old ones; a failed rebuild drops the new ones again.
TEST(OrderedCanceller, RebuiltSourcesTakeTheirRolesOver) {
  auto processor = std::make_shared<FakeProcessor>();
  const aec::EchoPathHandle path = path_around(processor);
  auto old_render = std::make_unique<ReferenceStager>(path);
  auto old_capture = std::make_unique<OrderedCanceller>(path);
  std::vector<std::int16_t> out16;
  feed(*old_render, 0, 100, /*offset=*/1.0f);

  // A new microphone: the old one no longer waits for reference.
  auto new_capture = std::make_unique<OrderedCanceller>(path);
  feed(*old_capture, 0, 50, out16);
  EXPECT_EQ(old_capture->pending_blocks(), 0u);
  EXPECT_EQ(processor->calls, "CCCCC");

  // A new system-audio source: the old one's blocks, queued or new, are
  // stale; the new one's are analysed.
  auto new_render = std::make_unique<ReferenceStager>(path);
  feed(*old_render, 100, 150, /*offset=*/1.0f);
  feed(*new_render, 100, 150, /*offset=*/2.0f);
  processor->calls.clear();
  feed(*new_capture, 100, 150, out16);
  EXPECT_EQ(processor->calls, "RCRCRCRCRC");
  for (float sample : processor->rendered)
    ASSERT_GE(sample, 2.0f);

  // The rebuild failed after all: the new sources go, the old ones resume.
  new_render.reset();
  new_capture.reset();
  processor->calls.clear();
  processor->rendered.clear();
  feed(*old_render, 150, 200, /*offset=*/1.0f);
  feed(*old_capture, 150, 200, out16);
  EXPECT_EQ(processor->calls, "RCRCRCRCRC");
  for (float sample : processor->rendered)
    ASSERT_LT(sample, 2.0f);
}

// Through a whole pipeline: the microphone holds back a partial block (and,
// with no system audio at all, waits until the reference counts as absent),
// the system audio does not.
TEST(OrderedCanceller, RoleDecidesWhenAFrameIsComplete) {
  static std::int64_t now_ns = 0;
  struct Case {
    AecRole role;
    std::size_t frames_after_4096;
    std::size_t frames_after_4160;
  };
  const Case cases[] = {{AecRole::Render, 1, 0}, {AecRole::Capture, 0, 1}};
  for (const Case& c : cases) {
    auto created =
        ChannelPipeline::create(16000, 1, path_around(std::make_shared<FakeProcessor>()), c.role);
    ASSERT_TRUE(created.ok());
    created->set_clock([] { return now_ns; });
    const std::vector<float> input = ramp(4160);
    now_ns = 256 * kMs;
    EXPECT_EQ(created->push(std::span<const float>(input).first(4096)).size(), c.frames_after_4096);
    now_ns += OrderedCanceller::kReferenceAbsentNs;
    EXPECT_EQ(created->push(std::span<const float>(input).last(64)).size(), c.frames_after_4160);
  }
}

TEST(OrderedCanceller, FailingProcessorWarnsOncePerKindAndCancellerLifetime) {
  const char* const render_line = "AEC analyze_render_frame error \u2014 reference degraded";
  const char* const capture_line =
      "AEC process_capture_frame error \u2014 echo cancellation degraded";
  test::DiagCapture diag;
  const aec::EchoPathHandle path = path_around(std::make_shared<FakeProcessor>(/*fail=*/true));
  for (int lifetime = 0; lifetime < 2; ++lifetime) {
    ReferenceStager render(path);
    OrderedCanceller capture(path);
    std::vector<std::int16_t> near_out;
    feed(render, 0, 500);
    feed(capture, 0, 500, near_out);
    ASSERT_EQ(near_out.size(), 50 * kBlock);
    // What the failing call left in the block is what is sent.
    EXPECT_EQ(near_out[7], to_i16(ramp(kBlock)[7] * 0.5f));
  }
  EXPECT_EQ(diag.lines(),
            (std::vector<std::string>{render_line, capture_line, render_line, capture_line}));
}

TEST(OrderedCanceller, WorkingProcessorPrintsNothing) {
  test::DiagCapture diag;
  EchoStages stages;
  auto& [processor, path, render, capture, out16] = stages;
  feed(render, 0, 100);
  feed(capture, 0, 100, out16);
  EXPECT_EQ(processor->capture_blocks, 10u);
  EXPECT_TRUE(diag.lines().empty());
}

}  // namespace
}  // namespace vrn::pipeline
