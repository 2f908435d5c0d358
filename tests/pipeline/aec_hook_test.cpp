#include "pipeline/aec_hook.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_processor.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "pipeline/sample_conversion.hpp"
#include "support/diag_capture.hpp"

namespace vrn::pipeline {
namespace {

using testing::FakeProcessor;

std::vector<float> ramp(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = static_cast<float>(i % 1000) / 1000.0f;
  return values;
}

TEST(AecHook, CaptureRoleConvertsOnlyWholeBlocks) {
  auto processor = std::make_shared<FakeProcessor>();
  AecHook hook(processor, AecRole::Capture);
  std::vector<std::int16_t> out16;
  const std::vector<float> input = ramp(200);

  hook.route(std::span<const float>(input).first(100), out16);
  EXPECT_TRUE(out16.empty());
  EXPECT_EQ(hook.staged_samples(), 100u);
  EXPECT_EQ(processor->capture_blocks, 0u);

  hook.route(std::span<const float>(input).last(100), out16);
  EXPECT_EQ(processor->capture_blocks, 1u);
  EXPECT_EQ(hook.staged_samples(), 40u);
  ASSERT_EQ(out16.size(), 160u);
  // The block was processed in place (the fake halves it) before conversion.
  for (std::size_t i = 0; i < 160; ++i)
    ASSERT_EQ(out16[i], to_i16(input[i] * 0.5f));
}

TEST(AecHook, RenderRolePassesEverySampleAtOnceAndAnalysesWholeBlocks) {
  auto processor = std::make_shared<FakeProcessor>();
  AecHook hook(processor, AecRole::Render);
  std::vector<std::int16_t> out16;
  const std::vector<float> input = ramp(500);

  hook.route(std::span<const float>(input).first(100), out16);
  EXPECT_EQ(out16.size(), 100u);
  EXPECT_EQ(processor->render_blocks, 0u);
  hook.route(std::span<const float>(input).subspan(100), out16);
  ASSERT_EQ(out16.size(), 500u);
  for (std::size_t i = 0; i < 500; ++i)
    ASSERT_EQ(out16[i], to_i16(input[i]));  // unaltered
  EXPECT_EQ(processor->render_blocks, 3u);
  EXPECT_EQ(hook.staged_samples(), 20u);
  EXPECT_EQ(processor->rendered, std::vector<float>(input.begin(), input.begin() + 480));
}

// Through a whole pipeline: the microphone holds back a partial block, the
// system audio does not.
TEST(AecHook, RoleDecidesWhenAFrameIsComplete) {
  struct Case {
    AecRole role;
    std::size_t frames_after_4096;
    std::size_t frames_after_4160;
  };
  const Case cases[] = {{AecRole::Render, 1, 0}, {AecRole::Capture, 0, 1}};
  for (const Case& c : cases) {
    auto created = ChannelPipeline::create(16000, 1, std::make_shared<FakeProcessor>(), c.role);
    ASSERT_TRUE(created.ok());
    const std::vector<float> input = ramp(4160);
    EXPECT_EQ(created->push(std::span<const float>(input).first(4096)).size(), c.frames_after_4096);
    EXPECT_EQ(created->push(std::span<const float>(input).last(64)).size(), c.frames_after_4160);
  }
}

TEST(AecHook, FailingProcessorWarnsOncePerHookLifetime) {
  struct Case {
    AecRole role;
    const char* line;
    bool cancelled;  // the block as the failing call left it is what is sent
  };
  const Case cases[] = {
      {AecRole::Render, "AEC analyze_render_frame error \u2014 reference degraded", false},
      {AecRole::Capture, "AEC process_capture_frame error \u2014 echo cancellation degraded", true},
  };
  for (const Case& c : cases) {
    test::DiagCapture diag;
    auto processor = std::make_shared<FakeProcessor>(/*fail=*/true);
    const std::vector<float> input = ramp(160 * 50);
    for (int lifetime = 0; lifetime < 2; ++lifetime) {
      AecHook hook(processor, c.role);
      std::vector<std::int16_t> out16;
      hook.route(input, out16);
      hook.route(input, out16);
      ASSERT_EQ(out16.size(), 2 * input.size());
      EXPECT_EQ(out16[7], to_i16(c.cancelled ? input[7] * 0.5f : input[7]));
    }
    EXPECT_EQ(diag.lines(), (std::vector<std::string>{c.line, c.line}));
  }
}

TEST(AecHook, WorkingProcessorPrintsNothing) {
  test::DiagCapture diag;
  for (AecRole role : {AecRole::Render, AecRole::Capture}) {
    AecHook hook(std::make_shared<FakeProcessor>(), role);
    std::vector<std::int16_t> out16;
    hook.route(ramp(1600), out16);
  }
  EXPECT_TRUE(diag.lines().empty());
}

}  // namespace
}  // namespace vrn::pipeline
