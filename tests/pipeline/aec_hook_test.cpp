#include "pipeline/aec_hook.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_processor.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "pipeline/sample_conversion.hpp"
#include "support/diag_capture.hpp"

namespace vrn::pipeline {
namespace {

using testing::FakeProcessor;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::size_t kBlock = aec::kBlockSamples;

std::vector<float> ramp(std::size_t count, float offset = 0.0f) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = offset + static_cast<float>(i % 1000) / 1000.0f;
  return values;
}

// Feeds a hook whole 10 ms blocks from `from_ms` up to `to_ms`, each as it
// ends.
void feed(AecHook& hook, std::int64_t from_ms, std::int64_t to_ms, std::vector<std::int16_t>& out16,
          float offset = 0.0f) {
  const std::vector<float> block = ramp(kBlock, offset);
  for (std::int64_t ms = from_ms; ms < to_ms; ms += 10)
    hook.route(block, ms * kMs, (ms + 10) * kMs, out16);
}

// One canceller with both sides, as a session has them.
struct Stage {
  std::shared_ptr<FakeProcessor> processor = std::make_shared<FakeProcessor>();
  AecHook render{processor, AecRole::Render};
  AecHook capture{processor, AecRole::Capture};
  std::vector<std::int16_t> far_out, near_out;
};

TEST(AecHook, MicrophoneBlockWaitsForTheReferenceThatPrecedesIt) {
  Stage stage;
  auto& [processor, render, capture, far_out, near_out] = stage;
  const std::vector<float> input = ramp(240);

  capture.route(std::span<const float>(input).first(100), 0, 7 * kMs, near_out);
  EXPECT_EQ(capture.staged_samples(), 100u);
  capture.route(std::span<const float>(input).subspan(100, 100), 100 * 62500, 13 * kMs, near_out);
  EXPECT_EQ(capture.staged_samples(), 40u);
  EXPECT_EQ(capture.pending_blocks(), 1u);  // no reference yet
  EXPECT_TRUE(near_out.empty());

  render.route(std::span<const float>(input).first(200), 0, 14 * kMs, far_out);
  EXPECT_EQ(far_out.size(), 200u);  // system audio leaves at once
  EXPECT_EQ(processor->calls, "");  // the render side never calls the canceller

  capture.route(std::span<const float>(input).last(40), 200 * 62500, 15 * kMs, near_out);
  EXPECT_EQ(processor->calls, "RC");
  EXPECT_EQ(capture.pending_blocks(), 0u);
  ASSERT_EQ(near_out.size(), kBlock);
  // The block was processed in place (the fake halves it) before conversion.
  for (std::size_t i = 0; i < kBlock; ++i)
    ASSERT_EQ(near_out[i], to_i16(input[i] * 0.5f));
}

TEST(AecHook, RenderRolePassesEverySampleAtOnceAndQueuesWholeBlocks) {
  auto processor = std::make_shared<FakeProcessor>();
  AecHook render(processor, AecRole::Render);
  AecHook capture(processor, AecRole::Capture);
  std::vector<std::int16_t> out16;
  const std::vector<float> input = ramp(500);

  render.route(std::span<const float>(input).first(100), 0, 7 * kMs, out16);
  EXPECT_EQ(out16.size(), 100u);
  render.route(std::span<const float>(input).subspan(100), 100 * 62500, 32 * kMs, out16);
  ASSERT_EQ(out16.size(), 500u);
  for (std::size_t i = 0; i < 500; ++i)
    ASSERT_EQ(out16[i], to_i16(input[i]));  // unaltered
  EXPECT_EQ(render.staged_samples(), 20u);
  EXPECT_EQ(processor->render_blocks, 0u);

  std::vector<std::int16_t> near_out;
  feed(capture, 0, 30, near_out);
  EXPECT_EQ(processor->calls, "RCRCRC");
  EXPECT_EQ(processor->rendered, std::vector<float>(input.begin(), input.begin() + 3 * kBlock));
}

// When a waiting microphone block goes through, by how far the reference
// and the microphone have come.
TEST(AecHook, ReleaseRules) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> reference_to_ms;
    std::int64_t mic_to_ms;
    std::int64_t still_waiting;
  };
  // Blocks are fed as they end; the reference was last heard of at 10 ms.
  constexpr std::int64_t hold_ms = AecHook::kMaxHoldNs / kMs;
  constexpr std::int64_t absent_ms = AecHook::kReferenceAbsentNs / kMs;
  const Case cases[] = {
      {"reference covers the microphone", 100, 100, 0},
      {"reference 50 ms behind: covered blocks go", 50, 100, 5},
      {"blocks held as long as the bound go", 50, 100 + hold_ms, hold_ms / 10},
      {"reference absent too long: all go", 50, 20 + absent_ms, 0},
      {"no reference yet, within the bound", std::nullopt, 100, 10},
      {"no reference for too long: all go", std::nullopt, 20 + absent_ms, 0},
  };
  for (const Case& c : cases) {
    auto processor = std::make_shared<FakeProcessor>();
    AecHook render(processor, AecRole::Render);
    AecHook capture(processor, AecRole::Capture);
    std::vector<std::int16_t> far_out, near_out;
    if (c.reference_to_ms)
      feed(render, 0, *c.reference_to_ms, far_out);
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
TEST(AecHook, ReferenceAgesTheCancellerKeeps) {
  struct Case {
    const char* name;
    std::int64_t ended_before_ms;  // end of the reference block before the mic block starts
    bool analysed;
  };
  constexpr std::int64_t limit_ms = AecHook::kStaleReferenceNs / kMs;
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
    Stage stage;
    auto& [processor, render, capture, far_out, near_out] = stage;
    const std::int64_t old_start_ms = mic_ms - c.ended_before_ms - 10;
    feed(render, old_start_ms, old_start_ms + 10, far_out, /*offset=*/1.0f);
    feed(render, mic_ms, mic_ms + 10, far_out);
    feed(capture, mic_ms, mic_ms + 10, near_out);
    EXPECT_EQ(processor->calls, std::string(c.analysed ? "RR" : "R") + "C") << c.name;
    EXPECT_EQ(processor->reference().counters().reference_blocks_stale.load(), c.analysed ? 0u : 1u)
        << c.name;
    // The old block, when kept, reaches the canceller first.
    ASSERT_FALSE(processor->rendered.empty()) << c.name;
    EXPECT_EQ(processor->rendered.front() >= 1.0f, c.analysed) << c.name;
  }
}

// The reference stalls: blocks let go by the bound are matched with silence,
// and the reference for them, when it comes, is dropped; the canceller sees
// one reference block per microphone block throughout.
TEST(AecHook, BlockWithoutItsReferenceIsMatchedWithSilence) {
  Stage stage;
  auto& [processor, render, capture, far_out, near_out] = stage;
  constexpr std::int64_t hold_ms = AecHook::kMaxHoldNs / kMs;
  feed(render, 0, 50, far_out, /*offset=*/1.0f);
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
  feed(render, 50, 130 + hold_ms, far_out, /*offset=*/1.0f);
  processor->calls.clear();
  feed(capture, 80 + hold_ms, 90 + hold_ms, near_out);
  std::string rest;
  for (std::int64_t block = 0; block < hold_ms / 10 + 1; ++block)
    rest += "RC";
  EXPECT_EQ(processor->calls, rest);
  EXPECT_EQ(processor->reference().counters().reference_blocks_stale.load(), 3u);
  EXPECT_EQ(near_out.size(), static_cast<std::size_t>(9 + hold_ms / 10) * kBlock);
}

// While paused neither source delivers. Blocks held at the pause go with the
// first microphone callback after it, before the new reference.
TEST(AecHook, PauseLetsHeldBlocksGoAtResume) {
  Stage stage;
  auto& [processor, render, capture, far_out, near_out] = stage;
  feed(render, 0, 100, far_out);
  feed(capture, 0, 100, near_out);
  ASSERT_EQ(capture.pending_blocks(), 0u);
  feed(capture, 100, 140, near_out);
  EXPECT_EQ(capture.pending_blocks(), 4u);  // waiting for reference at the pause

  feed(render, 2000, 2100, far_out, /*offset=*/2.0f);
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
TEST(AecHook, RebuiltSourcesTakeTheirRolesOver) {
  auto processor = std::make_shared<FakeProcessor>();
  auto old_render = std::make_unique<AecHook>(processor, AecRole::Render);
  auto old_capture = std::make_unique<AecHook>(processor, AecRole::Capture);
  std::vector<std::int16_t> out16;
  feed(*old_render, 0, 100, out16, /*offset=*/1.0f);

  // A new microphone: the old one no longer waits for reference.
  auto new_capture = std::make_unique<AecHook>(processor, AecRole::Capture);
  feed(*old_capture, 0, 50, out16);
  EXPECT_EQ(old_capture->pending_blocks(), 0u);
  EXPECT_EQ(processor->calls, "CCCCC");

  // A new system-audio source: the old one's blocks, queued or new, are
  // stale; the new one's are analysed.
  auto new_render = std::make_unique<AecHook>(processor, AecRole::Render);
  feed(*old_render, 100, 150, out16, /*offset=*/1.0f);
  feed(*new_render, 100, 150, out16, /*offset=*/2.0f);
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
  feed(*old_render, 150, 200, out16, /*offset=*/1.0f);
  feed(*old_capture, 150, 200, out16);
  EXPECT_EQ(processor->calls, "RCRCRCRCRC");
  for (float sample : processor->rendered)
    ASSERT_LT(sample, 2.0f);
}

// The pipeline maps every 16 kHz sample to its capture time, whatever the
// device's rate and callback size, so reference blocks carry theirs.
TEST(AecHook, ReferenceBlocksCarryTheirCaptureTime) {
  for (std::uint32_t rate : {16000u, 44100u, 48000u}) {
    auto processor = std::make_shared<FakeProcessor>();
    auto render = ChannelPipeline::create(rate, 2, processor, AecRole::Render);
    ASSERT_TRUE(render.ok());
    const std::int64_t start_ns = 5'000 * kMs;
    // Samples per channel in each callback: not a whole block.
    const std::size_t callback_size = rate / 100 + 7;
    const std::vector<float> audio(callback_size * 2, 0.1f);
    for (std::size_t sample = 0; sample < rate; sample += callback_size) {
      render->set_capture_instant(start_ns +
                                  static_cast<std::int64_t>(sample) * 1'000'000'000 / rate);
      static_cast<void>(render->push(audio));
    }
    std::uint32_t previous = 0;
    const std::uint32_t reader = processor->reference().attach_consumer(previous);
    aec::ReferenceRing::Reader blocks(processor->reference(), reader);
    ASSERT_TRUE(blocks.ok());
    std::int64_t expected_ns = start_ns;
    std::size_t count = 0;
    for (; !blocks.empty(); blocks.pop(), expected_ns += 10 * kMs, ++count)
      ASSERT_NEAR(blocks.front().start_ns, expected_ns, 62500) << rate << " Hz, block " << count;
    EXPECT_GE(count, 90u) << rate;  // a second, less what the resampler holds
  }
}

// Through a whole pipeline: the microphone holds back a partial block (and,
// with no system audio at all, waits until the reference counts as absent),
// the system audio does not.
TEST(AecHook, RoleDecidesWhenAFrameIsComplete) {
  static std::int64_t now_ns = 0;
  struct Case {
    AecRole role;
    std::size_t frames_after_4096;
    std::size_t frames_after_4160;
  };
  const Case cases[] = {{AecRole::Render, 1, 0}, {AecRole::Capture, 0, 1}};
  for (const Case& c : cases) {
    auto created = ChannelPipeline::create(16000, 1, std::make_shared<FakeProcessor>(), c.role);
    ASSERT_TRUE(created.ok());
    created->set_clock([] { return now_ns; });
    const std::vector<float> input = ramp(4160);
    now_ns = 256 * kMs;
    EXPECT_EQ(created->push(std::span<const float>(input).first(4096)).size(), c.frames_after_4096);
    now_ns += AecHook::kReferenceAbsentNs;
    EXPECT_EQ(created->push(std::span<const float>(input).last(64)).size(), c.frames_after_4160);
  }
}

TEST(AecHook, FailingProcessorWarnsOncePerKindAndHookLifetime) {
  const char* const render_line = "AEC analyze_render_frame error \u2014 reference degraded";
  const char* const capture_line =
      "AEC process_capture_frame error \u2014 echo cancellation degraded";
  test::DiagCapture diag;
  auto processor = std::make_shared<FakeProcessor>(/*fail=*/true);
  for (int lifetime = 0; lifetime < 2; ++lifetime) {
    AecHook render(processor, AecRole::Render);
    AecHook capture(processor, AecRole::Capture);
    std::vector<std::int16_t> far_out, near_out;
    feed(render, 0, 500, far_out);
    feed(capture, 0, 500, near_out);
    ASSERT_EQ(far_out.size(), 50 * kBlock);
    ASSERT_EQ(near_out.size(), 50 * kBlock);
    // What the failing call left in the block is what is sent.
    EXPECT_EQ(near_out[7], to_i16(ramp(kBlock)[7] * 0.5f));
  }
  EXPECT_EQ(diag.lines(),
            (std::vector<std::string>{render_line, capture_line, render_line, capture_line}));
}

TEST(AecHook, WorkingProcessorPrintsNothing) {
  test::DiagCapture diag;
  auto processor = std::make_shared<FakeProcessor>();
  AecHook render(processor, AecRole::Render);
  AecHook capture(processor, AecRole::Capture);
  std::vector<std::int16_t> out16;
  feed(render, 0, 100, out16);
  feed(capture, 0, 100, out16);
  EXPECT_EQ(processor->capture_blocks, 10u);
  EXPECT_TRUE(diag.lines().empty());
}

}  // namespace
}  // namespace vrn::pipeline
