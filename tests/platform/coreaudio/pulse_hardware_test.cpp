// The hardware layer on a real PulseAudio server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/coreaudio/backends/pulse_backend.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "support/coreaudio/raw_tap.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/signal_match.hpp"

namespace vrn::platform::coreaudio {
namespace {

using namespace std::chrono_literals;

// What the I/O procedure saw. Written on the audio thread while the device
// runs, read by the test after AudioDeviceStop.
struct Recording {
  Recording() { samples.reserve(48000 * 10); }
  std::vector<float> samples;
  std::vector<double> block_sample_times;
  std::vector<std::size_t> block_lengths;  // samples per channel
  std::atomic<std::size_t> blocks{0};
  std::atomic<bool> sound_seen{false};
};

// A plain function, since the hardware layer calls back through a function pointer; the Recording
// arrives as the client pointer, so it must outlive the tap.
OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                const AudioTimeStamp* input_time, AudioBufferList*, const AudioTimeStamp*,
                void* client) {
  auto* recording = static_cast<Recording*>(client);
  const AudioBuffer& buffer = buffers_of(*input)[0];
  const auto* data = static_cast<const float*>(buffer.mData);
  // The size is in bytes: 1920 bytes are 480 floats. With the tap's single channel that is also
  // the count per channel.
  std::size_t count = buffer.mDataByteSize / sizeof(float);
  for (std::size_t i = 0; i < count; ++i) {
    if (recording->samples.size() < recording->samples.capacity()) {
      recording->samples.push_back(data[i]);
    }
    // Outside the capacity check, so sound is noticed even after the sample buffer is full.
    if (std::fabs(data[i]) > 0.01f)
      recording->sound_seen.store(true);
  }
  if (recording->block_sample_times.size() < 4096) {
    recording->block_sample_times.push_back(input_time->mSampleTime);
    recording->block_lengths.push_back(count);
  }
  recording->blocks.fetch_add(1);
  return 0;
}

using test::eventually;

class PulseHardware : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp before the backend is installed; TearDown still runs and clears it
    // either way.
    if (!test::use_shared_pulse_server())
      GTEST_SKIP() << "no private PulseAudio server";
    install_backend(make_pulse_backend());
  }
  void TearDown() override { install_backend(nullptr); }
};

TEST_F(PulseHardware, TapReportsTheDefaultSinkAsOneFloatChannel) {
  auto description = TapDescription::init_mono_global_tap_but_exclude_processes({});
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
  AudioObjectPropertyAddress address{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  AudioStreamBasicDescription format{};
  // Passed in as the room available and read back as the bytes written: one 8-byte double and
  // eight 4-byte fields make 40.
  std::uint32_t size = sizeof format;
  ASSERT_EQ(AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &format), 0);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(format.mSampleRate, 48000.0);
  EXPECT_EQ(format.mChannelsPerFrame, 1u);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
  // The destroyed tap's ID must stop resolving, so the same query now returns an error status.
  EXPECT_NE(AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &format), 0);
}

TEST_F(PulseHardware, TapDeliversWhatTheDefaultSinkPlaysWithContinuousSampleTimes) {
  Recording recording;
  {
    test::RawTap running("test", &record, &recording);
    ASSERT_EQ(running.status(), 0);
    ASSERT_TRUE(eventually([&] { return recording.blocks.load() > 0; }));
    auto signal = test::test_signal(48000, 48000, 1);
    ASSERT_TRUE(test::play("vrn_speakers", signal, 48000));
    std::this_thread::sleep_for(200ms);
    // Stopped by hand before the samples are compared, because the audio thread fills them without
    // a lock.
    ASSERT_EQ(running.stop(), 0);
    EXPECT_GT(test::best_correlation(recording.samples, signal), 0.99);
  }
  ASSERT_GT(recording.block_sample_times.size(), 10u);
  for (std::size_t i = 1; i < recording.block_sample_times.size(); ++i) {
    // Equality with no tolerance: a block of 480 samples at 4800 must be followed by one at 5280,
    // so a skipped or repeated stretch fails.
    ASSERT_EQ(recording.block_sample_times[i],
              recording.block_sample_times[i - 1] + recording.block_lengths[i - 1])
        << "block " << i;
  }
}

TEST_F(PulseHardware, DefaultDeviceListenersFireOnRealChangesOnly) {
  // Static, so the lambda can reach them without a capture; with one it would not convert to the
  // listener's function pointer.
  static std::atomic<int> output_changes{0}, input_changes{0};
  auto count = [](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress* addresses,
                  void*) -> OSStatus {
    (addresses[0].mSelector == kAudioHardwarePropertyDefaultOutputDevice ? output_changes
                                                                         : input_changes)
        .fetch_add(1);
    return 0;
  };
  // One function listens for both selectors and tells them apart by the address it is handed.
  for (auto selector :
       {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice}) {
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, count, nullptr),
              0);
  }
  ASSERT_TRUE(test::pactl("set-default-sink vrn_speakers"));  // unchanged
  ASSERT_TRUE(test::pactl("set-default-sink vrn_mic_feed"));
  EXPECT_TRUE(eventually([] { return output_changes.load() == 1; }))
      << test::default_devices_report();
  EXPECT_EQ(input_changes.load(), 0);
  ASSERT_TRUE(test::pactl("set-default-source vrn_mic_feed.monitor"));
  EXPECT_TRUE(eventually([] { return input_changes.load() == 1; }))
      << test::default_devices_report();
  // Putting the defaults back is itself a second real change on each side, hence the 2s.
  ASSERT_TRUE(test::pactl("set-default-sink vrn_speakers"));
  ASSERT_TRUE(test::pactl("set-default-source vrn_mic"));
  EXPECT_TRUE(eventually([] { return output_changes.load() == 2 && input_changes.load() == 2; }))
      << test::default_devices_report();
  // Gives a late or duplicate notification time to push a count past 2, which the waits above
  // could miss by ending early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(output_changes.load(), 2);
  EXPECT_EQ(input_changes.load(), 2);
}

TEST_F(PulseHardware, TapNeverMovesOntoAMicrophoneWhenItsSinkGoesAway) {
  test::OwnPulseServer server;
  ASSERT_TRUE(server.started());
  // Replaces the backend from SetUp once this test's own server runs, before the tap is created.
  install_backend(make_pulse_backend());
  Recording recording;
  test::RawTap running("test", &record, &recording);
  ASSERT_EQ(running.status(), 0);
  ASSERT_TRUE(eventually([&] { return recording.blocks.load() > 0; }));
  ASSERT_TRUE(test::unload_device("vrn_speakers"));
  std::this_thread::sleep_for(100ms);
  auto signal = test::test_signal(24000, 48000, 2);
  // The feed is what the microphone hears, so this signal would reach the recording if the stream
  // had been moved to the microphone.
  ASSERT_TRUE(test::play("vrn_mic_feed", signal, 48000));
  std::this_thread::sleep_for(200ms);
  // An atomic flag, so it can be checked while the tap still runs.
  EXPECT_FALSE(recording.sound_seen.load());
}

}  // namespace
}  // namespace vrn::platform::coreaudio
