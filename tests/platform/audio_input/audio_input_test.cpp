// Microphone input on a real PulseAudio server.
#include "platform/audio_input/audio_input.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/timeline.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/signal_match.hpp"

namespace vrn::platform::audio_input {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// Written on the audio thread until the stream is dropped.
struct Capture {
  // Room for ten seconds of mono audio at 48 kHz and 4096 blocks, set aside before the stream
  // opens so that storing a block does not allocate on the audio thread.
  Capture() {
    samples.reserve(48000 * 10);
    instants.reserve(4096);
    block_lengths.reserve(4096);
  }
  std::vector<float> samples;
  std::vector<std::int64_t> instants;
  std::vector<std::size_t> block_lengths;  // samples per channel
  // The two counters may be polled while the stream runs; the vectors have no lock and are read
  // once it is gone.
  std::atomic<int> blocks{0};
  std::atomic<int> errors{0};
  std::string error_text;

  // The callback keeps a pointer to this object, so a Capture has to be declared before its stream
  // and outlive it.
  DataCallback on_data(std::uint16_t channels) {
    return [this, channels](std::span<const float> block, std::int64_t capture_ns) {
      for (float sample : block) {
        if (samples.size() < samples.capacity())
          samples.push_back(sample);
      }
      if (instants.size() < instants.capacity()) {
        instants.push_back(capture_ns);
        // One capacity check covers both vectors, so entry i of each describes the same block. The
        // span holds all channels interleaved, so 960 floats in stereo count as 480.
        block_lengths.push_back(block.size() / channels);
      }
      // Counted last, so a test that sees the new count knows the block has been stored.
      blocks.fetch_add(1);
    };
  }
  ErrorCallback on_error() {
    return [this](std::string_view text) {
      // The text is stored before the counter rises: a test that has seen the counter move can
      // read the text while the stream is still open.
      error_text = text;
      errors.fetch_add(1);
    };
  }
};

class AudioInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::use_shared_pulse_server())
      GTEST_SKIP() << "no private PulseAudio server";
  }

  // The default device's running stream feeding `capture`.
  static Result<InputStream> open(Capture& capture) {
    // The format is known only inside this lambda, which is why the callbacks are built there: the
    // channel count they need comes from the device.
    return open_default_input([&](const InputConfig& config) -> Result<InputCallbacks> {
      return InputCallbacks{capture.on_data(config.channels), capture.on_error()};
    });
  }
};

TEST_F(AudioInput, DefaultDeviceIsTheMicrophoneWithItsFormat) {
  auto host = Host::open();
  ASSERT_TRUE(host.ok()) << host.error();
  auto device = host->default_input_device();
  ASSERT_TRUE(device.ok()) << device.error();
  // Success with an empty optional means no device, which is not an error, so both levels are
  // checked before the double dereference.
  ASSERT_TRUE(device->has_value());
  EXPECT_EQ((*device)->name, "vrn_mic");
  auto config = host->default_input_config(**device);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 1u);
}

TEST_F(AudioInput, StreamDeliversWhatTheMicrophoneHearsOnOneTimeline) {
  Capture capture;
  auto signal = test::test_signal(48000, 48000, 3);
  {
    auto stream = open(capture);
    ASSERT_TRUE(stream.ok()) << stream.error();
    // Playing starts once blocks arrive, or the head of the signal could be missed.
    ASSERT_TRUE(eventually([&] { return capture.blocks.load() > 0; }));
    ASSERT_TRUE(test::play("vrn_mic_feed", signal, 48000));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(test::best_correlation(capture.samples, signal), 0.99);
  // Each block starts where the one before it ended, or earlier, or later
  // by at most the small step with which the timeline settles or follows
  // clock drift: never by as much as a gap.
  ASSERT_GT(capture.instants.size(), 10u);
  for (std::size_t i = 1; i < capture.instants.size(); ++i) {
    std::int64_t step = capture.instants[i] - capture.instants[i - 1];
    // The distance between two starts covers the earlier block, hence index i - 1. A block of 480
    // samples gives 480 * 1'000'000'000 / 48000 = 10'000'000 ns; the extra 1 in the limit absorbs
    // the rounding down.
    std::int64_t duration =
        static_cast<std::int64_t>(capture.block_lengths[i - 1]) * 1'000'000'000 / 48000;
    EXPECT_LE(step, duration + platform::pulse::Timeline::kSettleStepNs + 1) << "block " << i;
  }
  EXPECT_EQ(capture.errors.load(), 0);
}

TEST_F(AudioInput, DroppingTheStreamEndsItsCallbacks) {
  Capture capture;
  {
    auto stream = open(capture);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(eventually([&] { return capture.blocks.load() > 3; }));
  }
  // Taken after the stream is gone, so a callback that still ran in the next 150 ms would change
  // the count.
  int blocks = capture.blocks.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(capture.blocks.load(), blocks);
}

TEST_F(AudioInput, ServerDeathReachesTheErrorCallbackOnce) {
  test::OwnPulseServer server;
  ASSERT_TRUE(server.started());
  Capture capture;
  auto stream = open(capture);
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(eventually([&] { return capture.blocks.load() > 0; }));
  server.stop();
  ASSERT_TRUE(eventually([&] { return capture.errors.load() > 0; }));
  // The wait above ends at the first error; this pause gives a second one time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.errors.load(), 1);
  EXPECT_FALSE(capture.error_text.empty());
}

TEST_F(AudioInput, AStreamThatCannotOpenFailsWithoutAStreamError) {
  auto host = Host::open();
  ASSERT_TRUE(host.ok()) << host.error();
  Capture capture;
  // Goes past the default device lookup to name a source that does not exist. The failure must
  // come back in the result alone, leaving the error callback unused.
  auto stream = host->build_input_stream(InputDevice{"vrn_no_such_source"}, InputConfig{48000, 1},
                                         capture.on_data(1), capture.on_error());
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error().find("vrn_no_such_source"), std::string::npos) << stream.error();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capture.errors.load(), 0);
}

TEST_F(AudioInput, NoInputDeviceWhenOnlyOutputMonitorsRemain) {
  test::OwnPulseServer server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(test::unload_device("vrn_mic"));
  auto host = Host::open();
  ASSERT_TRUE(host.ok()) << host.error();
  auto device = host->default_input_device();
  ASSERT_TRUE(device.ok()) << device.error();
  EXPECT_FALSE(device->has_value());
  // Opening the default input stops there, before any callback is made.
  bool asked = false;
  auto stream = open_default_input([&](const InputConfig&) -> Result<InputCallbacks> {
    asked = true;
    return fail("not reached");
  });
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "no input device");
  EXPECT_FALSE(asked);
}

TEST_F(AudioInput, CallbacksRefusedForTheDeviceFormatEndTheOpeningWithTheirText) {
  std::optional<InputConfig> offered;
  auto stream = open_default_input([&](const InputConfig& config) -> Result<InputCallbacks> {
    offered = config;
    return fail("no pipeline for this format");
  });
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "no pipeline for this format");
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->sample_rate, 48000u);
  EXPECT_EQ(offered->channels, 1u);
}

TEST_F(AudioInput, NoServerIsAnErrorWithItsText) {
  test::OwnPulseServer server;
  ASSERT_TRUE(server.started());
  // A server that ran and was stopped, so that Host::open finds nobody to answer.
  server.stop();
  auto host = Host::open();
  ASSERT_FALSE(host.ok());
  EXPECT_NE(host.error().find("pulse"), std::string::npos) << host.error();
}

}  // namespace
}  // namespace vrn::platform::audio_input
