// The microphone's input and error callbacks.
#include "capture/mic/mic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/queued_samples.hpp"
#include "runtime/capture_counters.hpp"
#include "support/diag_capture.hpp"

namespace vrn::capture::mic {
namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;

// Callback state for a device of `rate` and `channels`, without canceller.
struct Mic {
  Mic(std::uint32_t rate, std::uint16_t channels)
      : queue(queue::make_audio_queue().value()),
        paused(std::make_shared<std::atomic<bool>>(false)),
        state{gap::MicGapState{},
              source::SourceOutput{Channel::You,
                                   pipeline::ChannelPipeline::create(rate, channels, nullptr,
                                                                     pipeline::AecRole::Capture)
                                       .value(),
                                   queue.first, paused},
              rate, channels} {
    runtime::reset_for_new_session();
  }

  // A block of `samples_per_channel` samples in every channel.
  void block(std::size_t samples_per_channel, std::uint64_t instant_ns, float level = 0.5f) {
    std::vector<float> samples(samples_per_channel * state.channels, level);
    on_input_block(state, samples, instant_ns);
  }

  std::vector<std::int16_t> drain() { return test::drain_samples(queue.second, Channel::You); }

  std::pair<queue::AudioSender, queue::AudioReceiver> queue;
  std::shared_ptr<std::atomic<bool>> paused;
  MicState state;
};

std::uint64_t duration_ns(std::size_t samples_per_channel, std::uint32_t rate) {
  return samples_per_channel * kSecondNs / rate;
}

TEST(MicCallback, BlocksOneDurationApartNeverFill) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t samples_per_channel;
  };
  for (const Case& c :
       {Case{48000, 1, 480}, Case{48000, 2, 512}, Case{44100, 1, 441}, Case{16000, 1, 160}}) {
    SCOPED_TRACE(c.rate);
    Mic mic(c.rate, c.channels);
    std::uint64_t at = 5 * kSecondNs;
    for (int i = 0; i < 1000; ++i) {
      mic.block(c.samples_per_channel, at);
      at += duration_ns(c.samples_per_channel, c.rate);
    }
    EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
    EXPECT_FALSE(runtime::AEC_RESET_REQUESTED.load());
  }
}

TEST(MicCallback, LateBlocksAreFilledFirstInEveryChannel) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t late_samples;  // per channel
    std::uint64_t fills;
    std::size_t mono_zeros;  // in the 16 kHz output
  };
  const Case cases[] = {
      {"2 ch, 480 samples per channel late", 16000, 2, 480, 1, 480},
      {"1 ch, 32 samples late", 16000, 1, 32, 0, 0},
      {"1 ch, 40 samples late", 16000, 1, 40, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mic mic(c.rate, c.channels);
    std::uint64_t at = kSecondNs;
    mic.block(2048, at);
    at += duration_ns(2048 + c.late_samples, c.rate);
    mic.block(2048, at);
    mic.block(4096, at + duration_ns(2048, c.rate));
    EXPECT_EQ(runtime::GAP_FILLS.load(), c.fills);
    EXPECT_EQ(mic.state.gap.prev_frames, 4096u);
    auto samples = mic.drain();
    std::size_t zeros = 0;
    for (auto sample : samples)
      zeros += sample == 0 ? 1 : 0;
    EXPECT_EQ(zeros, c.mono_zeros);
    if (c.mono_zeros > 0) {
      EXPECT_EQ(samples[2047], 16383);
      EXPECT_EQ(samples[2048], 0);
      EXPECT_EQ(samples[2048 + c.mono_zeros], 16383);
    }
  }
}

TEST(MicCallback, AtFortyEightKilohertzTwoChannelsA480SampleGapIsOneFill) {
  Mic mic(48000, 2);
  mic.block(480, kSecondNs);
  mic.block(480, kSecondNs + duration_ns(960, 48000));
  EXPECT_EQ(runtime::GAP_FILLS.load(), 1u);
  EXPECT_EQ(mic.state.gap.prev_frames, 480u);
  EXPECT_FALSE(runtime::AEC_RESET_REQUESTED.load());
}

TEST(MicCallback, ShorterBlockCountsTheDifferenceAsGap) {
  struct Case {
    std::size_t shorter_by;
    std::uint64_t fills;
  };
  for (const Case& c : {Case{100, 1}, Case{90, 0}}) {
    SCOPED_TRACE(c.shorter_by);
    Mic mic(48000, 1);
    // Each instant is one previous-block duration after the one before.
    mic.block(1024, kSecondNs);
    mic.block(1024 - c.shorter_by, kSecondNs + duration_ns(1024, 48000) + duration_ns(1024, 48000) -
                                       duration_ns(1024 - c.shorter_by, 48000));
    EXPECT_EQ(runtime::GAP_FILLS.load(), c.fills);
  }
}

TEST(MicCallback, PauseDropsBlocksAndKeepsTheLastCapture) {
  Mic mic(16000, 1);
  mic.block(4096, kSecondNs);
  EXPECT_EQ(mic.drain().size(), 4096u);
  mic.paused->store(true);
  mic.block(4096, kSecondNs + duration_ns(4096, 16000));
  EXPECT_TRUE(mic.drain().empty());
  EXPECT_EQ(mic.state.gap.last_capture_ns, kSecondNs);
  EXPECT_EQ(mic.state.gap.prev_frames, 4096u);
  // A long pause: the next block asks for a canceller reset, fills nothing.
  mic.paused->store(false);
  mic.block(4096, kSecondNs + duration_ns(8192, 16000));
  EXPECT_TRUE(runtime::AEC_RESET_REQUESTED.load());
  EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
  EXPECT_EQ(mic.drain().size(), 4096u);
}

TEST(MicCallback, EarlierInstantSkipsTheCheckButBecomesTheReference) {
  Mic mic(16000, 1);
  mic.block(160, 2 * kSecondNs);
  mic.block(160, kSecondNs);
  EXPECT_EQ(mic.state.gap.last_capture_ns, kSecondNs);
  EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
  EXPECT_FALSE(runtime::AEC_RESET_REQUESTED.load());
}

TEST(MicCallback, StreamErrorIsReportedAndAsksForARebuild) {
  runtime::reset_for_new_session();
  test::DiagCapture diag;
  on_stream_error("Connection terminated");
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"mic stream error: Connection terminated"});
  EXPECT_TRUE(runtime::ROUTE_CHANGED.load());
}

}  // namespace
}  // namespace vrn::capture::mic
