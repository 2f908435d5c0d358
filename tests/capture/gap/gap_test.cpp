/*
 * Checks how a pause in captured audio becomes silence or a canceller reset. A tap block is judged
 * by its sample time against the end of the previous block, a microphone block by its capture
 * instant in nanoseconds against the previous instant plus that block's length. Both checks return
 * a GapVerdict and keep their reference in a state object that must be passed from block to block.
 * Acting on a verdict pushes zeros through a pipeline into a queue or raises a reset request, and
 * also touches process-wide counters, so tests that read those counters reset them first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "capture/gap/gap_rule.hpp"
#include "runtime/capture_counters.hpp"

namespace vrn::capture::gap {
namespace {

using Action = GapVerdict::Action;

// The count covers all channels together, so 97 missing samples per channel in stereo are written
// as fill(194).
GapVerdict fill(std::uint64_t samples) {
  return {Action::Fill, samples};
}
constexpr GapVerdict kNothing{};
constexpr GapVerdict kReset{Action::ResetCanceller, 0};

// Both limits are inclusive on the lower side: at 48 kHz exactly 96 samples is still ignored and
// exactly 12000 is still filled, while 12000.5 already resets. Fractions are dropped, so 88.3 per
// channel over three channels gives 264. Negative and NaN gaps yield no action.
TEST(GapRule, ThresholdsAreTwoMillisecondsAndAQuarterSecond) {
  struct Case {
    double gap_samples;  // per channel
    std::uint32_t rate_hz;
    std::uint32_t channels;
    GapVerdict verdict;
  };
  const Case cases[] = {
      {-500.0, 48000, 1, kNothing},     {0.0, 48000, 1, kNothing},   {96.0, 48000, 1, kNothing},
      {96.5, 48000, 1, fill(96)},       {97.0, 48000, 1, fill(97)},  {97.0, 48000, 2, fill(194)},
      {12000.0, 48000, 1, fill(12000)}, {12000.5, 48000, 1, kReset}, {12001.0, 48000, 1, kReset},
      {32.0, 16000, 1, kNothing},       {33.0, 16000, 1, fill(33)},  {4000.0, 16000, 1, fill(4000)},
      {4001.0, 16000, 1, kReset},       {88.2, 44100, 1, kNothing},  {88.3, 44100, 3, fill(264)},
      {NAN, 48000, 1, kNothing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_gap(c.gap_samples, c.rate_hz, c.channels), c.verdict)
        << c.gap_samples << " samples per channel at " << c.rate_hz << " Hz";
  }
}

// A queue, a pipeline without canceller, and what reached the queue.
struct Sink {
  // The rate and channel count describe the audio going in. With no canceller passed, what reaches
  // the queue depends only on the samples pushed, which lets the tests predict frame counts.
  explicit Sink(std::uint32_t rate_hz = 16000, std::uint16_t channels = 1)
      : pipeline(
            pipeline::ChannelPipeline::create(rate_hz, channels, nullptr, pipeline::AecRole::Render)
                .value()) {}
  // Empties the queue and returns the number of frames taken, so a second call counts only what
  // arrived since the first. Each frame must carry the expected channel and hold nothing but
  // zeros.
  std::size_t drain(Channel expected) {
    std::size_t frames = 0;
    while (auto item = receiver.try_receive()) {
      EXPECT_EQ(item->channel(), expected);
      for (std::int16_t sample : item->samples())
        EXPECT_EQ(sample, 0);
      ++frames;
    }
    return frames;
  }
  std::pair<queue::AudioSender, queue::AudioReceiver> queue = queue::make_audio_queue().value();
  // These references point into the pair above, so that pair has to be declared before them and
  // live as long as they do.
  queue::AudioSender& sender = queue.first;
  queue::AudioReceiver& receiver = queue.second;
  pipeline::ChannelPipeline pipeline;
};

TEST(GapRule, ActingCountsFillsAndRaisesResetRequests) {
  // The counter and the flag are global and would otherwise carry over whatever an earlier test
  // left in them.
  runtime::reset_for_new_session();
  Sink sink;
  act_on(kNothing, sink.pipeline, Channel::Them, sink.sender);
  EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
  act_on(fill(4096 + 10), sink.pipeline, Channel::Them, sink.sender);
  act_on(fill(33), sink.pipeline, Channel::Them, sink.sender);
  // The counter goes up once per fill, not per sample or per frame.
  EXPECT_EQ(runtime::GAP_FILLS.load(), 2u);
  EXPECT_FALSE(runtime::AEC_RESET_REQUESTED.load());
  EXPECT_EQ(sink.drain(Channel::Them), 1u);  // 4139 zero samples: one frame
  act_on(kReset, sink.pipeline, Channel::Them, sink.sender);
  // Asking twice leaves the same raised flag, and the fill counter stays where it was.
  act_on(kReset, sink.pipeline, Channel::Them, sink.sender);
  EXPECT_TRUE(runtime::AEC_RESET_REQUESTED.load());
  EXPECT_EQ(runtime::GAP_FILLS.load(), 2u);
  EXPECT_EQ(sink.drain(Channel::Them), 0u);  // a reset fills nothing

  runtime::reset_for_new_session();
  EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
  EXPECT_FALSE(runtime::AEC_RESET_REQUESTED.load());
}

// The sample count spans all channels, and a frame comes out per 4096 samples per channel: 12000
// mono samples give two frames with 3808 left over, and 3 * 4096 * 2 stereo samples give three.
TEST(ZeroFill, PushesSilenceInSlicesThroughThePipeline) {
  struct Case {
    std::uint64_t samples;
    std::uint16_t channels;
    std::size_t frames;
  };
  const Case cases[] = {{0, 1, 0},     {4095, 1, 0},         {4096, 1, 1},
                        {12000, 1, 2}, {3 * 4096 * 2, 2, 3}, {3 * 4096 * 3 + 2, 3, 3}};
  for (const Case& c : cases) {
    Sink sink(16000, c.channels);
    push_zero_fill(sink.pipeline, Channel::You, sink.sender, c.samples);
    EXPECT_EQ(sink.drain(Channel::You), c.frames) << c.samples << " samples";
  }
}

TEST(ZeroFill, FullQueueDropsFillFramesSilently) {
  Sink sink;
  // This one-slot queue replaces the sink's own, of which only the pipeline is used. Three frames'
  // worth of zeros are pushed, the first takes the slot, and the call still returns normally.
  auto [sender, receiver] = queue::make_audio_queue(1).value();
  push_zero_fill(sink.pipeline, Channel::You, sender, 3 * 4096);
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());
}

// Only one float backs the pointer whatever size is claimed, so the block suits code that looks at
// the pointer and byte count but never reads the samples. The float is static so that the pointer
// outlives the call.
std::vector<TapBuffer> mono_block(std::uint32_t samples) {
  static const float data = 0.0f;
  return {{&data, 1, samples * 4}};
}

TEST(TapGapCheck, MeasuresEachBlockAgainstTheEndOfTheLast) {
  struct Step {
    double sample_time;
    std::uint32_t samples;  // mono
    GapVerdict verdict;
  };
  const std::vector<Step> steps = {
      {1000.0, 512, kNothing},        // first block: nothing to compare with
      {1512.0, 512, kNothing},        // on time
      {2024.0 + 96, 512, kNothing},   // 96 late: within two milliseconds
      {2632.0 + 97, 512, fill(97)},   // 97 late
      {3241.0 - 300, 512, kNothing},  // overlap: expected moves to its own end
      {3453.0 + 12000, 512, fill(12000)},
      {15965.0 + 12001, 512, kReset},
      {28478.0, 480, kNothing},
  };
  // One state runs through all steps, so each sample time is built on the end of the step before:
  // 2024 + 96 + 512 gives the 2632 used next.
  TapGapState state;
  for (const Step& step : steps) {
    EXPECT_EQ(check_tap_block(state, step.sample_time, mono_block(step.samples), 48000),
              step.verdict)
        << "block at " << step.sample_time;
    // The reference moves to the end of the current block whatever the verdict, including after an
    // overlap or a reset; otherwise one late block would be reported again on the next.
    EXPECT_EQ(state.expected, step.sample_time + step.samples);
  }
}

TEST(TapGapCheck, CountsChannelsAndSamplesOfBuffersWithData) {
  static const float data = 0.0f;
  struct Case {
    std::vector<TapBuffer> buffers;
    std::optional<double> expected_after;  // block at 1000, previous end 900
    GapVerdict verdict;
  };
  const Case cases[] = {
      // One 2-channel buffer of 200 samples per channel, 100 late: fill
      // 100 x 2.
      {{{&data, 2, 200 * 2 * 4}}, 1200.0, fill(200)},
      // A null buffer is skipped; zero channels count as one.
      {{{nullptr, 4, 4000}, {&data, 0, 300 * 4}}, 1300.0, fill(100)},
      // Two mono buffers: c = 2, s = 2 x 100.
      {{{&data, 1, 400}, {&data, 1, 400}}, 1100.0, fill(200)},
      // Nothing with data: no check, expected unchanged.
      {{{nullptr, 1, 400}}, 900.0, kNothing},
      {{}, 900.0, kNothing},
      // Only the first eight buffers count.
      {std::vector<TapBuffer>(9, TapBuffer{&data, 1, 400}), 1100.0, fill(800)},
  };
  for (const Case& c : cases) {
    // The block starts at 1000, so the gap is 100 samples per channel, just above the 96 ignored
    // at 48 kHz. The fill therefore shows directly how many channels were counted.
    TapGapState state{900.0};
    EXPECT_EQ(check_tap_block(state, 1000.0, c.buffers, 48000), c.verdict);
    EXPECT_EQ(state.expected, c.expected_after);
  }
}

constexpr std::uint64_t kStartNs = 5'000'000'000;

// Division truncates to whole nanoseconds: 1024 samples at 48 kHz become 21333333.
std::uint64_t samples_to_ns(std::uint64_t samples_per_channel, std::uint32_t rate_hz) {
  return samples_per_channel * 1'000'000'000 / rate_hz;
}

TEST(MicGapCheck, TwoChannelBlock480SamplesPerChannelLateFills960Samples) {
  MicGapState state;
  EXPECT_EQ(check_mic_block(state, kStartNs, 48000, 2, 960), kNothing);
  const std::uint64_t on_time = kStartNs + samples_to_ns(480, 48000);
  // The second block starts 960 samples per channel after the first, of which the first block
  // itself covers 480. The remaining 480 times two channels make 960.
  EXPECT_EQ(check_mic_block(state, on_time + samples_to_ns(480, 48000), 48000, 2, 960), fill(960));
}

TEST(MicGapCheck, EvenlySpacedBlocksNeverFill) {
  for (std::uint32_t size : {128u, 441u, 480u, 512u, 1000u}) {
    MicGapState state;
    for (std::uint64_t block = 0; block < 2000; ++block) {
      // Instants as a clock in whole nanoseconds would give them.
      const std::uint64_t instant = kStartNs + block * size * 1'000'000'000 / 48000;
      ASSERT_EQ(check_mic_block(state, instant, 48000, 1, size), kNothing)
          << size << "-sample block " << block;
    }
  }
}

// The capture instant is the delivery time minus the block's own duration,
// so a block shorter than its predecessor, delivered one previous-block
// duration later, shows the difference as a gap.
TEST(MicGapCheck, ShorterBlockCountsTheDifferenceAsAGap) {
  struct Case {
    std::uint32_t shorter_by;
    std::vector<GapVerdict> allowed;
  };
  const Case cases[] = {
      {100, {fill(100), fill(99)}},  // whole nanoseconds may round one sample down
      {90, {kNothing}},
  };
  for (const Case& c : cases) {
    MicGapState state;
    const std::uint64_t delivered = kStartNs + samples_to_ns(1024, 48000);
    check_mic_block(state, delivered - samples_to_ns(1024, 48000), 48000, 1, 1024);
    const std::uint32_t samples = 1024 - c.shorter_by;
    // With 924 samples the block starts 1124 samples after the previous one, which covers 1024,
    // leaving 100. Truncation makes that a hair under 100, hence the allowed 99. A difference of
    // 90 stays below the 96-sample limit.
    const std::uint64_t next_delivered = delivered + samples_to_ns(1024, 48000);
    const GapVerdict verdict =
        check_mic_block(state, next_delivered - samples_to_ns(samples, 48000), 48000, 1, samples);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), verdict), c.allowed.end())
        << "shorter by " << c.shorter_by << ": " << verdict.fill_samples;
  }
}

TEST(MicGapCheck, EarlierInstantSkipsTheCheckButUpdatesTheState) {
  MicGapState state;
  check_mic_block(state, kStartNs, 48000, 1, 480);
  EXPECT_EQ(check_mic_block(state, kStartNs - 1'000'000, 48000, 1, 240), kNothing);
  EXPECT_EQ(state.last_capture_ns, kStartNs - 1'000'000);
  EXPECT_EQ(state.prev_frames, 240u);
  // Measured from the new reference: 240 samples later plus 240 late.
  EXPECT_EQ(check_mic_block(state, kStartNs - 1'000'000 + samples_to_ns(480, 48000), 48000, 1, 480),
            fill(240));
}

TEST(MicGapCheck, PrevFramesCountsWholeSamplesPerChannelOfTheBlock) {
  MicGapState state;
  check_mic_block(state, kStartNs, 48000, 2, 961);
  EXPECT_EQ(state.prev_frames, 480u);
}

// A pause drops blocks; the first block after it is preceded by as many
// zero samples as were dropped, or, after a long pause, by a reset request.
TEST(MicGapCheck, PauseIsFilledOrTurnedIntoAReset) {
  struct Case {
    std::uint64_t dropped_blocks;  // of 480 mono samples at 48 kHz
    GapVerdict verdict;
  };
  const Case cases[] = {{1, fill(480)}, {25, fill(12000)}, {26, kReset}};
  for (const Case& c : cases) {
    runtime::reset_for_new_session();
    Sink sink(48000, 1);
    MicGapState state;
    std::uint64_t block = 0;
    // Block n is captured n times 10 ms after the start, which is exactly 480 samples at 48 kHz,
    // so advancing the index without a call simulates dropped blocks.
    auto deliver = [&] {
      const GapVerdict verdict =
          check_mic_block(state, kStartNs + block * 10'000'000, 48000, 1, 480);
      act_on(verdict, sink.pipeline, Channel::You, sink.sender);
      ++block;
      return verdict;
    };
    for (int i = 0; i < 10; ++i)
      deliver();
    // 25 dropped blocks are 12000 samples, still within the quarter second; 26 are 12480 and turn
    // into a reset.
    block += c.dropped_blocks;
    EXPECT_EQ(deliver(), c.verdict) << c.dropped_blocks << " blocks paused";
    EXPECT_EQ(runtime::GAP_FILLS.load(), c.verdict.action == Action::Fill ? 1u : 0u);
    EXPECT_EQ(runtime::AEC_RESET_REQUESTED.load(), c.verdict.action == Action::ResetCanceller);
  }
}

}  // namespace
}  // namespace vrn::capture::gap
