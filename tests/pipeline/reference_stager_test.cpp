#include "pipeline/reference_stager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "echo_stages.hpp"
#include "fake_processor.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "pipeline/ordered_canceller.hpp"
#include "pipeline/sample_conversion.hpp"

namespace vrn::pipeline {
namespace {

using testing::EchoStages;
using testing::FakeProcessor;
using testing::feed;
using testing::kBlock;
using testing::kMs;
using testing::path_around;
using testing::ramp;

TEST(ReferenceStager, StagesWholeBlocksAndNeverCallsTheCanceller) {
  EchoStages stages;
  auto& [processor, path, render, capture, near_out] = stages;
  const std::vector<float> input = ramp(500);

  render.stage(std::span<const float>(input).first(100), 0);
  EXPECT_EQ(render.staged_samples(), 100u);
  render.stage(std::span<const float>(input).subspan(100), 100 * 62500);
  EXPECT_EQ(render.staged_samples(), 20u);
  EXPECT_EQ(processor->render_blocks, 0u);

  feed(capture, 0, 30, near_out);
  EXPECT_EQ(processor->calls, "RCRCRC");
  EXPECT_EQ(processor->rendered, std::vector<float>(input.begin(), input.begin() + 3 * kBlock));
}

// The `Them` pipeline sends every sample as it came, however the canceller
// would change it, and stages the same samples as reference.
TEST(ReferenceStager, ThemPipelineSendsItsSamplesUnaltered) {
  auto processor = std::make_shared<FakeProcessor>();
  const aec::EchoPathHandle path = path_around(processor);
  auto render = ChannelPipeline::create(16000, 1, path, AecRole::Render);
  ASSERT_TRUE(render.ok());
  const std::vector<float> input = ramp(kFrameSamples);
  const FrameList frames = render->push(input);
  ASSERT_EQ(frames.size(), 1u);
  for (std::size_t i = 0; i < kFrameSamples; ++i)
    ASSERT_EQ(frames[0][i], to_i16(input[i])) << i;
  EXPECT_EQ(processor->calls, "");

  OrderedCanceller capture(path);
  std::vector<std::int16_t> near_out;
  feed(capture, 0, 10, near_out);
  EXPECT_EQ(processor->rendered, std::vector<float>(input.begin(), input.begin() + kBlock));
}

// The pipeline maps every 16 kHz sample to its capture time, whatever the
// device's rate and callback size, so reference blocks carry theirs.
TEST(ReferenceStager, ReferenceBlocksCarryTheirCaptureTime) {
  for (std::uint32_t rate : {16000u, 44100u, 48000u}) {
    const aec::EchoPathHandle path = path_around(std::make_shared<FakeProcessor>());
    auto render = ChannelPipeline::create(rate, 2, path, AecRole::Render);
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
    const std::uint32_t reader = path->reference().attach_consumer(previous);
    aec::ReferenceRing::Reader blocks(path->reference(), reader);
    ASSERT_TRUE(blocks.ok());
    std::int64_t expected_ns = start_ns;
    std::size_t count = 0;
    for (; !blocks.empty(); blocks.pop(), expected_ns += 10 * kMs, ++count)
      ASSERT_NEAR(blocks.front().start_ns, expected_ns, 62500) << rate << " Hz, block " << count;
    EXPECT_GE(count, 90u) << rate;  // a second, less what the resampler holds
  }
}

// Blocks the ring does not take are dropped and counted: when it is full
// (the microphone stalled) and when a newer source took the producer role.
TEST(ReferenceStager, RefusedBlocksAreCounted) {
  struct Case {
    const char* name;
    bool superseded;
    std::int64_t staged_ms;
    std::uint64_t refused;
  };
  constexpr auto capacity_ms = static_cast<std::int64_t>(aec::ReferenceRing::kCapacityBlocks) * 10;
  const Case cases[] = {
      {"room in the ring", false, capacity_ms, 0},
      {"ring full", false, capacity_ms + 30, 3},
      {"superseded", true, 50, 5},
  };
  for (const Case& c : cases) {
    const aec::EchoPathHandle path = path_around(std::make_shared<FakeProcessor>());
    ReferenceStager stager(path);
    std::optional<ReferenceStager> newer;
    if (c.superseded)
      newer.emplace(path);
    feed(stager, 0, c.staged_ms);
    EXPECT_EQ(path->counters().reference_blocks_refused.load(), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace vrn::pipeline
