// Tap, microphone and route listeners end to end on a real PulseAudio server:
// what is played arrives as 16 kHz frames in the audio queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "capture/mic/mic.hpp"
#include "capture/routes/route_listeners.hpp"
#include "capture/tap/tap.hpp"
#include "capture_on_server.hpp"
#include "platform/coreaudio/backends/pulse_backend.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "runtime/capture_counters.hpp"
#include "support/diag_capture.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/signal_match.hpp"

namespace vrn::capture {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// Both captures send into the one queue of the base fixture, so a test sorts frames by channel
// after the fact. This class does that and keeps count of what came from the channel it did not
// ask for.
class CapturePulse : public test::CaptureOnServer {
 protected:
  // Every frame of `channel` in the queue, as floats; others are counted.
  std::vector<float> drain(Channel channel) {
    std::vector<float> samples;
    // Takes only what is queued at this moment and does not wait, so a test that wants the whole
    // signal ends the capture first.
    while (auto item = queue.second.try_receive()) {
      if (item->channel() != channel) {
        ++other_channel_frames;
        continue;
      }
      for (auto sample : item->samples())
        samples.push_back(sample / 32767.0f);
    }
    return samples;
  }

  // Adds up over several drains. GoogleTest builds a new fixture for each test, so it starts at 0.
  int other_channel_frames = 0;
};

// Playing starts once the new stream has settled: PipeWire's pulse server
// was seen to insert a stretch of extra audio into a monitor stream's first
// second.
TEST_F(CapturePulse, WhatTheComputerPlaysArrivesAsThem) {
  auto signal = test::test_signal(48000, 48000, 11);
  std::vector<float> captured;
  {
    // The tap lives only in this block: it is gone before the queue is drained, so no frame can
    // arrive behind the drain.
    auto tap = tap::start_tap(queue.first, paused, nullptr);
    ASSERT_TRUE(tap.ok()) << tap.error();
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(test::play("vrn_speakers", signal, 48000));
    // A frame is 4096 samples, 256 ms at 16 kHz, and an unfinished one is lost with its capture.
    // The wait lets the end of the signal fill its last frame.
    std::this_thread::sleep_for(400ms);
  }
  captured = drain(Channel::Them);
  EXPECT_EQ(other_channel_frames, 0);
  double correlation = test::correlation_with_48k_source(captured, signal);
  RecordProperty("correlation", std::to_string(correlation));
  EXPECT_GE(correlation, 0.99);
  EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
}

TEST_F(CapturePulse, WhatTheMicrophoneHearsArrivesAsYou) {
  auto signal = test::test_signal(48000, 48000, 12);
  {
    auto mic = mic::start_mic(queue.first, paused, nullptr);
    ASSERT_TRUE(mic.ok()) << mic.error();
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(test::play("vrn_mic_feed", signal, 48000));
    std::this_thread::sleep_for(400ms);
  }
  auto captured = drain(Channel::You);
  EXPECT_EQ(other_channel_frames, 0);
  double correlation = test::correlation_with_48k_source(captured, signal);
  RecordProperty("correlation", std::to_string(correlation));
  EXPECT_GE(correlation, 0.99);
  EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
}

TEST_F(CapturePulse, ChangingTheDefaultOutputOrInputRaisesRouteChanged) {
  routes::register_route_listeners();
  struct Case {
    const char* change;
    const char* restore;
  };
  for (const Case& c :
       {Case{"set-default-sink vrn_mic_feed", "set-default-sink vrn_speakers"},
        Case{"set-default-source vrn_speakers.monitor", "set-default-source vrn_mic"}}) {
    SCOPED_TRACE(c.change);
    // Cleared before each change, so that the flag seen below comes from this case and not from an
    // earlier one.
    runtime::ROUTE_CHANGED.store(false);
    ASSERT_TRUE(test::pactl(c.change));
    EXPECT_TRUE(eventually([] { return runtime::ROUTE_CHANGED.load(); }))
        << test::default_devices_report();
    ASSERT_TRUE(test::pactl(c.restore));
    // Restoring the default is a route change too. Its notice should arrive before the next case
    // clears the flag, or it could pass for that case's own change.
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(CapturePulse, TapStaysOffTheMicrophoneWhenTheDefaultSinkIsUnloaded) {
  test::OwnPulseServer server;
  ASSERT_TRUE(server.started());
  platform::coreaudio::install_backend(platform::coreaudio::make_pulse_backend());
  routes::register_route_listeners();
  auto tap = tap::start_tap(queue.first, paused, nullptr);
  ASSERT_TRUE(tap.ok()) << tap.error();
  // With the speakers gone, the server may fall back to the microphone's feed as default sink. A
  // tap that followed the default there would send the user's voice as `Them`.
  ASSERT_TRUE(test::unload_device("vrn_speakers"));
  EXPECT_TRUE(eventually([] { return runtime::ROUTE_CHANGED.load(); }));
  // Throws away what was captured up to now, so that the check below sees only frames received
  // since the feed began to play.
  drain(Channel::Them);
  ASSERT_TRUE(test::play("vrn_mic_feed", test::test_signal(24000, 48000, 13), 48000));
  std::this_thread::sleep_for(300ms);
  // Silence must be exact zeros. Receiving no frames at all passes as well, since the tap has lost
  // its device.
  for (float sample : drain(Channel::Them))
    ASSERT_EQ(sample, 0.0f);
}

TEST_F(CapturePulse, ServerDeathIsAMicStreamErrorThatAsksForARebuild) {
  test::OwnPulseServer server;
  ASSERT_TRUE(server.started());
  // Set up before the microphone starts, so that a line told during the start would also count
  // against the single one expected below.
  test::DiagCapture diag;
  auto mic = mic::start_mic(queue.first, paused, nullptr);
  ASSERT_TRUE(mic.ok()) << mic.error();
  std::this_thread::sleep_for(100ms);
  server.stop();
  ASSERT_TRUE(eventually([] { return runtime::ROUTE_CHANGED.load(); }));
  // Read as soon as the flag is seen, so the error line has to be out by the time the rebuild is
  // asked for.
  auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("mic stream error: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("mic stream error: ").size());
}

TEST_F(CapturePulse, WithoutAMicrophoneStartFailsWithNoInputDevice) {
  test::OwnPulseServer server;
  ASSERT_TRUE(server.started());
  // Done on a server of the test's own, so the shared one keeps its microphone for the other
  // tests.
  ASSERT_TRUE(test::unload_device("vrn_mic"));
  auto mic = mic::start_mic(queue.first, paused, nullptr);
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error(), "no input device");
}

TEST_F(CapturePulse, TwoMinutesOnAHealthyServerNeedNoZeroFill) {
  auto tap = tap::start_tap(queue.first, paused, nullptr);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto mic = mic::start_mic(queue.first, paused, nullptr);
  ASSERT_TRUE(mic.ok()) << mic.error();
  auto signal = test::test_signal(48000 * 2, 48000, 14);
  // Plays for about 20 s of the 120 s; for the rest the sink is idle and frames must still come.
  // Nothing may return early before the join, as an ASSERT would: destroying a running std::thread
  // ends the program.
  std::thread player([&] {
    for (int i = 0; i < 10; ++i)
      test::play("vrn_speakers", signal, 48000);
  });
  // Counts both channels together, about 938 frames when all is well. One channel alone gives
  // about 469, so the bound of 900 fails if either stops delivering.
  std::size_t frames = 0;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    // Emptied every 50 ms, far sooner than the several seconds of audio the queue can hold, so
    // that a full queue does not drop frames and lower the count.
    while (queue.second.try_receive())
      ++frames;
    std::this_thread::sleep_for(50ms);
  }
  player.join();
  EXPECT_EQ(runtime::GAP_FILLS.load(), 0u);
  EXPECT_FALSE(runtime::AEC_RESET_REQUESTED.load());
  // Both sources delivered: two minutes at 16 kHz is ~469 frames each.
  EXPECT_GT(frames, 900u);
}

}  // namespace
}  // namespace vrn::capture
