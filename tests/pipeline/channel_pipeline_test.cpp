/*
 * Checks the path from interleaved float callbacks to 16-bit mono frames at 16 kHz: channel
 * averaging, resampling, conversion and cutting into frames of 4096 samples. make_pipeline builds
 * a pipeline without a canceller, run_blocks pushes input through it in chosen pieces, and ramp
 * supplies values that reveal lost or reordered samples. A pipeline carries partial instants and
 * partial frames from one push to the next, so cases with different input start from a fresh one.
 * Other tests cover queue overflow, unsent-sample counts, creation errors, resampler delay and the
 * hold of one thread on a pipeline.
 */
#include "pipeline/channel_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "pipeline/sample_conversion.hpp"
#include "support/sine_fit.hpp"

namespace vrn::pipeline {
namespace {

ChannelPipeline make_pipeline(std::uint32_t rate_hz, std::uint16_t channels) {
  // With no processor there is no wait for a reference even in the Capture role, so a 16 kHz
  // pipeline hands out a frame on the very push that fills it.
  auto created = ChannelPipeline::create(rate_hz, channels, nullptr, AecRole::Capture);
  // A fatal ASSERT needs a void function, so a failed creation is only recorded here and value()
  // is still called.
  EXPECT_TRUE(created.ok()) << created.error();
  return std::move(created).value();
}

// Pushes `input` in blocks of `block` values and concatenates every frame.
std::vector<std::int16_t> run_blocks(ChannelPipeline& pipeline, const std::vector<float>& input,
                                     std::size_t block) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at < input.size(); at += block) {
    // The last block takes whatever is left: 5000 values in blocks of 480 make ten full blocks and
    // one of 200.
    const std::size_t size = std::min(block, input.size() - at);
    for (Frame frame : pipeline.push(std::span<const float>(input).subspan(at, size))) {
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
  return out;
}

// Deterministic, distinct, in-range values.
std::vector<float> ramp(std::size_t count, float scale = 1.0f / 8192.0f) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The cast to int comes before the subtraction because an unsigned index below 8192 would
    // wrap. At the default scale the values climb from -1.0 to just under 1.0 and repeat after
    // 16384 samples, so a shift by less than four frames shows up as a mismatch.
    values[i] = static_cast<float>(static_cast<int>(i % 16384) - 8192) * scale;
  }
  return values;
}

TEST(SampleConversion, FollowsClampScaleTruncate) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 on both sides, so -32768 is not produced. Truncation goes toward zero: 0.5
  // scales to 16383.5 and gives 16383, -0.5 gives -16383, and 0.99999 scales to about 32766.67 and
  // gives 32766. Infinities clamp like other out-of-range input, while NaN of either sign must
  // become silence.
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.5f, 32767},
      {-2.0f, -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {0.99999f, 32766},
      {0.0f, 0},
      {-0.0f, 0},
      {1.0f / 32767.0f * 0.999f, 0},
      {-1.0f / 32767.0f * 0.999f, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_i16(c.in), c.out) << "input " << c.in;
}

TEST(ChannelPipeline, MonoAt16kHzReturnsFrameOnThePushThatCompletesIt) {
  ChannelPipeline pipeline = make_pipeline(16000, 1);
  const std::vector<float> input = ramp(kFrameSamples);
  // One sample short of a frame must yield nothing; the single sample pushed next completes it.
  EXPECT_TRUE(pipeline.push(std::span<const float>(input).first(kFrameSamples - 1)).empty());
  FrameList frames = pipeline.push(std::span<const float>(input).last(1));
  ASSERT_EQ(frames.size(), 1u);
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    ASSERT_EQ(frames[0][i], to_i16(input[i])) << "sample " << i;
  }
}

// What a stopped source had taken but not sent is counted once, by the
// last holder of its pipeline, at 16 kHz whatever the source's rate.
TEST(ChannelPipeline, UnsentSamplesAreCountedOnceWhenThePipelineIsDropped) {
  struct Case {
    std::uint32_t rate_hz;
    std::size_t pushed;
    std::uint64_t unsent;
  };
  // At 48 kHz, 15000 pushed samples are 5000 at 16 kHz: one frame of 4096 is sent and 904 remain.
  // The third case never fills a frame, so all 100 samples are unsent.
  for (const Case& c : {Case{16000, kFrameSamples + 904, 904},
                        Case{48000, 3 * (kFrameSamples + 904), 904}, Case{16000, 100, 100}}) {
    SCOPED_TRACE(c.rate_hz);
    // Declared outside the inner scope because the pipeline adds to it on destruction, so it has
    // to outlive the pipeline.
    std::atomic<std::uint64_t> counter{0};
    {
      ChannelPipeline pipeline = make_pipeline(c.rate_hz, 1);
      pipeline.count_unsent_on_drop(counter);
      const std::vector<float> input = ramp(c.pushed);
      const std::vector<std::int16_t> sent = run_blocks(pipeline, input, 480);
      // Sent and unsent together must account for the whole input, so samples still waiting inside
      // the resampler have to be part of the unsent count.
      EXPECT_EQ(sent.size() + pipeline.unsent_samples(), c.pushed * 16000 / c.rate_hz);
      EXPECT_EQ(pipeline.unsent_samples(), c.unsent);
      // Both objects are destroyed at the end of this scope. Only the one moved into may add to
      // the counter; if the moved-from one did too, the total would be doubled.
      ChannelPipeline moved = std::move(pipeline);
    }
    EXPECT_EQ(counter.load(), c.unsent);
  }
}

TEST(ChannelPipeline, PushCompletingSeveralFramesReturnsThemInOrderAndKeepsTheRest) {
  ChannelPipeline pipeline = make_pipeline(16000, 1);
  const std::vector<float> input = ramp(4 * kFrameSamples);
  // The first push is 12388 samples, three frames and 100 over. The second brings the other 3996,
  // which with those 100 make exactly one more frame.
  const auto first = std::span<const float>(input).first(3 * kFrameSamples + 100);
  FrameList frames = pipeline.push(first);
  ASSERT_EQ(frames.size(), 3u);
  std::size_t at = 0;
  for (Frame frame : frames) {
    for (std::int16_t sample : frame)
      ASSERT_EQ(sample, to_i16(input[at++]));
  }
  EXPECT_EQ(at, 3 * kFrameSamples);
  // The 100 left over start the next frame.
  FrameList next = pipeline.push(std::span<const float>(input).subspan(first.size()));
  ASSERT_EQ(next.size(), 1u);
  // The first sample of the next frame must be the first of the 100 left over, not the first of
  // the second push.
  EXPECT_EQ(next[0][0], to_i16(input[3 * kFrameSamples]));
  EXPECT_EQ(next[0][kFrameSamples - 1], to_i16(input.back()));
}

TEST(ChannelPipeline, CarriesAnIncompleteInstantIntoTheNextPush) {
  ChannelPipeline pipeline = make_pipeline(16000, 2);
  // 4092 mono samples of silence first, so the carried samples end the frame.
  const std::vector<float> silence(2 * (kFrameSamples - 4), 0.0f);
  ASSERT_TRUE(pipeline.push(silence).empty());
  // Two whole stereo instants average to 0.375 and -0.25, and the lone 1.0 has to wait for its
  // right channel. If it were dropped or treated as mono, the channels of later pushes would be
  // swapped or shifted.
  const std::vector<float> five{0.5f, 0.25f, -0.5f, 0.0f, 1.0f};
  EXPECT_TRUE(pipeline.push(five).empty());  // two samples per channel, one value carried
  const std::vector<float> three{0.5f, 0.25f, 0.75f};
  FrameList frames = pipeline.push(three);
  ASSERT_EQ(frames.size(), 1u);
  const Frame frame = frames[0];
  EXPECT_EQ(frame[kFrameSamples - 4], to_i16(0.375f));
  EXPECT_EQ(frame[kFrameSamples - 3], to_i16(-0.25f));
  EXPECT_EQ(frame[kFrameSamples - 2], to_i16(0.75f));  // carried 1.0 with 0.5
  EXPECT_EQ(frame[kFrameSamples - 1], to_i16(0.5f));
}

TEST(ChannelPipeline, EmptyPushChangesNothing) {
  const std::vector<float> input = ramp(3 * kFrameSamples + 7);
  ChannelPipeline plain = make_pipeline(48000, 3);
  ChannelPipeline with_empty_pushes = make_pipeline(48000, 3);
  std::vector<std::int16_t> expected = run_blocks(plain, input, 1000);
  std::vector<std::int16_t> got;
  for (std::size_t at = 0; at < input.size(); at += 1000) {
    EXPECT_TRUE(with_empty_pushes.push({}).empty());
    const std::size_t size = std::min<std::size_t>(1000, input.size() - at);
    for (Frame frame : with_empty_pushes.push(std::span<const float>(input).subspan(at, size))) {
      got.insert(got.end(), frame.begin(), frame.end());
    }
  }
  EXPECT_EQ(got, expected);
}

// Fixed resampler chunks make the output independent of how the device cut
// its callbacks: the same audio in any block sizes gives the same frames.
TEST(ChannelPipeline, OutputDoesNotDependOnCallbackSizes) {
  struct Case {
    std::uint32_t rate_hz;
    std::uint16_t channels;
  };
  const Case cases[] = {{16000, 1}, {16000, 2}, {44100, 2}, {48000, 1}, {48000, 3}, {8000, 1}};
  // Sizes of 1 and 5 split instants between channels, 441 and 4097 fall off the usual power-of-two
  // boundaries, and 30000 can complete several frames in one push.
  const std::size_t blocks[] = {1, 5, 441, 512, 1024, 4097, 8192 * 2, 30000};
  for (const Case& c : cases) {
    // Integer division rounds about two seconds of audio down to a multiple of three values.
    // Stereo at 16 kHz gets 63999 values, so that input ends in the middle of an instant. The
    // scale keeps the peaks near 0.91, inside the clamping range.
    const std::vector<float> input = ramp(c.rate_hz * c.channels * 2 / 3 * 3, 1.0f / 9000.0f);
    ChannelPipeline reference = make_pipeline(c.rate_hz, c.channels);
    const std::vector<std::int16_t> expected = run_blocks(reference, input, input.size());
    // Without at least one frame the comparisons below would match empty against empty and prove
    // nothing.
    ASSERT_GE(expected.size(), kFrameSamples) << c.rate_hz;
    for (std::size_t block : blocks) {
      ChannelPipeline pipeline = make_pipeline(c.rate_hz, c.channels);
      EXPECT_EQ(run_blocks(pipeline, input, block), expected)
          << c.rate_hz << " Hz, " << c.channels << " ch, blocks of " << block;
    }
  }
}

TEST(ChannelPipeline, DownMixesByAveragingTheChannels) {
  struct Case {
    std::uint16_t channels;
    std::vector<float> instant;  // one sample per channel
    float mean;
  };
  // The divisor is the channel count, not the number of channels with signal: three at 1.0 and one
  // at -1.0 sum to 2.0 and average 0.5.
  const Case cases[] = {
      {1, {0.3f}, 0.3f},
      {2, {0.5f, -0.25f}, 0.125f},
      {3, {0.75f, 0.0f, -0.75f}, 0.0f},
      {4, {1.0f, 1.0f, 1.0f, -1.0f}, 0.5f},
  };
  for (const Case& c : cases) {
    ChannelPipeline pipeline = make_pipeline(16000, c.channels);
    std::vector<float> input;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      input.insert(input.end(), c.instant.begin(), c.instant.end());
    }
    FrameList frames = pipeline.push(input);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], to_i16(c.mean)) << c.channels << " channels";
    EXPECT_EQ(frames[0][kFrameSamples - 1], to_i16(c.mean)) << c.channels << " channels";
  }
}

TEST(ChannelPipeline, ZeroChannelsCountAsOne) {
  ChannelPipeline pipeline = make_pipeline(16000, 0);
  EXPECT_EQ(pipeline.channels(), 1);
  const std::vector<float> input = ramp(kFrameSamples);
  EXPECT_EQ(pipeline.push(input).size(), 1u);
}

// A full queue drops the frames that find no room; the first frame after
// room frees up goes in, so the receiver sees a gap, never a reordering.
TEST(ChannelPipeline, PushAndOfferDropsWhatAFullQueueCannotTake) {
  ChannelPipeline pipeline = make_pipeline(16000, 1);
  // Room for two frames, so the third of the first push finds the queue full.
  auto [sender, receiver] = queue::make_audio_queue(2).value();
  auto frames_of = [](float first, std::size_t count) {
    std::vector<float> values(count * kFrameSamples);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The integer division gives the frame index, so a whole frame holds one value that
      // identifies it: frame 3 is 0.03 throughout.
      values[i] = (first + static_cast<float>(i / kFrameSamples)) / 100.0f;
    }
    return values;
  };
  push_and_offer(pipeline, frames_of(1, 3), Channel::You, sender);  // frames 1, 2, 3
  // Taking frame 1 out frees one place, which frame 4 then fills; frame 3 is already lost and is
  // not offered again.
  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  push_and_offer(pipeline, frames_of(4, 1), Channel::You, sender);  // frame 4
  std::vector<std::int16_t> seen{first->samples()[0]};
  while (auto item = receiver.try_receive()) {
    EXPECT_EQ(item->channel(), Channel::You);
    seen.push_back(item->samples()[0]);
  }
  EXPECT_EQ(seen, (std::vector<std::int16_t>{to_i16(0.01f), to_i16(0.02f), to_i16(0.04f)}));
}

TEST(ChannelPipeline, ResamplerFailureIsTheCreationError) {
  auto created = ChannelPipeline::create(0, 2, nullptr, AecRole::Render);
  ASSERT_FALSE(created.ok());
  // The resampler is created directly with the same bad rate, to show that the pipeline passes its
  // error text on unchanged.
  auto resampler = FixedInputResampler::create(0);
  ASSERT_FALSE(resampler.ok());
  EXPECT_FALSE(created.error().empty());
  EXPECT_EQ(created.error(), resampler.error());
}

// A sine in, a sine out: continuous across resampler chunks and frames, in
// step with the input (no offset added by the pipeline), at full level, and
// with the expected number of samples.
TEST(ChannelPipeline, ResampledSineStaysCleanAndInStep) {
  struct Case {
    std::uint32_t rate_hz;
    std::uint16_t channels;
  };
  // The rates cover a fractional ratio, whole-number ratios down and a doubling up. The 1 kHz tone
  // lies below half of even the lowest rate, so it must survive them all.
  const Case cases[] = {{44100, 2}, {48000, 1}, {96000, 2}, {8000, 1}};
  constexpr double kHz = 1000.0;
  constexpr double kAmplitude = 0.5;
  for (const Case& c : cases) {
    const std::size_t samples_per_channel = c.rate_hz * 3;
    std::vector<float> input;
    for (std::size_t i = 0; i < samples_per_channel; ++i) {
      const auto value =
          static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * kHz * i / c.rate_hz));
      // The channels carry the same value, so averaging them leaves the sine's level as it was.
      input.insert(input.end(), c.channels, value);
    }
    ChannelPipeline pipeline = make_pipeline(c.rate_hz, c.channels);
    const std::vector<std::int16_t> out = run_blocks(pipeline, input, c.channels * 512u);
    // All but the last partial frame and what the resampler holds back.
    EXPECT_GE(out.size(), samples_per_channel * 16000 / c.rate_hz - kFrameSamples - 1600)
        << c.rate_hz;
    const test::SineFit fit = test::fit_sine(out, 1600, kHz, 16000.0);
    EXPECT_NEAR(fit.amplitude, kAmplitude * 32767.0, 0.01 * kAmplitude * 32767.0) << c.rate_hz;
    // The sine starts at phase zero in the input, so any delay the resampler leaves in the output
    // would appear here as an offset.
    EXPECT_NEAR(fit.offset_samples, 0.0, 0.5) << c.rate_hz;
    EXPECT_GT(fit.snr_db, 80.0) << c.rate_hz;
  }
}

// Each chunk yields its share, and no sample stays long inside the library:
// how long it waits there adds to the microphone's wait for its reference.
TEST(FixedInputResampler, EachChunkYieldsItsShareWithoutHoldingSamplesBack) {
  struct Case {
    std::uint32_t rate_hz;
    double most_held_back_ms;
  };
  const Case cases[] = {{8000, 60.0},  {22050, 20.0}, {44100, 20.0},
                        {48000, 20.0}, {96000, 20.0}, {192000, 20.0}};
  constexpr std::size_t kChunk = FixedInputResampler::kChunkSamples;
  for (const Case& c : cases) {
    auto created = FixedInputResampler::create(c.rate_hz);
    ASSERT_TRUE(created.ok()) << created.error();
    FixedInputResampler& resampler = created.value();
    const std::vector<float> chunk(kChunk, 0.25f);
    // About five seconds of audio, enough chunks for a steadily growing backlog to exceed the
    // limit.
    const std::size_t chunks = 5 * c.rate_hz / kChunk;
    std::size_t produced = 0;
    double most_held_back = 0;
    for (std::size_t i = 0; i < chunks; ++i) {
      auto output = resampler.process(std::span<const float, kChunk>(chunk.data(), kChunk));
      ASSERT_TRUE(output.ok()) << output.error;
      produced += output.samples.size();
      const double ideal = static_cast<double>((i + 1) * kChunk) * 16000.0 / c.rate_hz;
      // The output may run ahead of the input's share by one sample at most, which leaves room for
      // rounding when a chunk's share is not a whole number.
      ASSERT_LE(static_cast<double>(produced), ideal + 1.0) << c.rate_hz << " Hz, chunk " << i;
      // The worst moment counts, not the final one, since a passing backlog delays samples just as
      // much.
      most_held_back = std::max(most_held_back, ideal - static_cast<double>(produced));
    }
    // Sixteen output samples make a millisecond, so a limit of 20 ms allows 320 samples held back.
    EXPECT_LE(most_held_back / 16.0, c.most_held_back_ms) << c.rate_hz;
  }
}

// Debug builds hold a pipeline to the thread that pushes into it; release
// builds check nothing.
TEST(ChannelPipelineThreads, APushFromASecondThreadIsCaughtUntilThePipelineIsHandedOn) {
  // This style runs the death test in a freshly started process instead of a bare fork, which
  // matters because the tested statements start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChannelPipeline pipeline = make_pipeline(16000, 1);
  // Whole frames keep the final count the same in both builds. A debug build runs the
  // second-thread push in a child process, a release build runs it here, and either way no partial
  // frame is left behind.
  const std::vector<float> block(kFrameSamples, 0.25f);
  ASSERT_EQ(pipeline.push(block).size(), 1u);
  EXPECT_DEBUG_DEATH(std::thread([&] { pipeline.set_capture_instant(0); }).join(),
                     "does not hold this role");
  EXPECT_DEBUG_DEATH(std::thread([&] { static_cast<void>(pipeline.push(block)); }).join(),
                     "does not hold this role");

  // Moving the pipeline is the hand-over: the new object is not yet held by a thread, so the next
  // one to push may take it.
  ChannelPipeline moved = std::move(pipeline);
  std::size_t frames = 0;
  // The join orders the write to frames before the read below.
  std::thread([&] { frames = moved.push(block).size(); }).join();
  EXPECT_EQ(frames, 1u);
}

}  // namespace
}  // namespace vrn::pipeline
