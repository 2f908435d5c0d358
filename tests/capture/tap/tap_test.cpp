// The tap's start, teardown and I/O procedure on the scripted hardware.
#include "capture/tap/tap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capture/buffer_list.hpp"
#include "capture/queued_samples.hpp"
#include "common/identity.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "runtime/capture_counters.hpp"
#include "support/coreaudio/scripted_backend.hpp"

namespace vrn::capture::tap {
namespace {

using namespace platform::coreaudio;
using Call = ScriptedBackend::Call;

AudioStreamBasicDescription float_format(double rate, std::uint32_t channels) {
  return {rate,
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
          4 * channels,
          1,
          4 * channels,
          channels,
          32,
          0};
}

class Tap : public ::testing::Test {
 protected:
  void SetUp() override {
    install_backend(backend);
    runtime::reset_for_new_session();
  }
  void TearDown() override { install_backend(nullptr); }

  Result<TapHandle> start() { return start_tap(queue.first, paused, nullptr); }

  // Samples of every frame that reached the queue, all `Them`.
  std::vector<std::int16_t> drain() { return test::drain_samples(queue.second, Channel::Them); }

  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::pair<queue::AudioSender, queue::AudioReceiver> queue = queue::make_audio_queue().value();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Tap, EachFailingStepGivesItsTextAndLeavesNothingBehind) {
  struct Case {
    Call call;
    OSStatus status;
    std::string text;
  };
  const Case cases[] = {
      {Call::CreateProcessTap, -50,
       "AudioHardwareCreateProcessTap failed: OSStatus -50 (permission denied surfaces here or "
       "as silence)"},
      {Call::CreateAggregateDevice, kAudioHardwareIllegalOperationError,
       "AudioHardwareCreateAggregateDevice failed: OSStatus 1852797029"},
      {Call::CreateIOProcID, kAudioHardwareBadDeviceError,
       "AudioDeviceCreateIOProcID failed: OSStatus 560227702"},
      {Call::Start, kAudioHardwareNotRunningError, "AudioDeviceStart failed: OSStatus 1937010544"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ScriptedBackend::name(c.call));
    backend = std::make_shared<ScriptedBackend>();
    install_backend(backend);
    backend->set_status(c.call, c.status);
    auto [sender, receiver] = queue::make_audio_queue().value();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto started = start_tap(std::move(sender), flag, nullptr);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.text);
    EXPECT_EQ(backend->live_taps(), 0);
    EXPECT_EQ(backend->live_aggregate_devices(), 0);
    EXPECT_EQ(backend->live_io_procs(), 0);
    // The sender and the flag were released with the failure.
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(flag.use_count(), 1);
  }
}

TEST_F(Tap, AResamplerThatCannotBeBuiltDestroysDeviceAndTap) {
  backend->set_tap_format(0, float_format(0.5, 1));  // truncates to 0 Hz
  auto started = start();
  ASSERT_FALSE(started.ok());
  auto expected = pipeline::ChannelPipeline::create(0, 1, nullptr, pipeline::AecRole::Render);
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(started.error(), expected.error());
  EXPECT_EQ(backend->live_taps(), 0);
  EXPECT_EQ(backend->live_aggregate_devices(), 0);
  EXPECT_EQ(backend->live_io_procs(), 0);
}

TEST_F(Tap, CreatesAMonoGlobalTapInAPrivateAggregateDeviceAndTearsDownInOrder) {
  {
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(backend->running_io_procs(), 1);

    const auto& tap = backend->last_tap_description();
    ASSERT_TRUE(tap.has_value());
    EXPECT_TRUE(tap->mono());
    EXPECT_TRUE(tap->exclusive());
    EXPECT_TRUE(tap->processes().empty());

    const auto& aggregate = backend->last_aggregate_description();
    ASSERT_TRUE(aggregate.has_value());
    ASSERT_EQ(aggregate->size(), 4u);
    EXPECT_EQ((*aggregate)[0].key, "uid");
    EXPECT_EQ(std::get<std::string>((*aggregate)[0].value.value),
              identity::bundle_identifier_for(VRN_SERVICE_DOMAIN) + ".agg");
    EXPECT_EQ((*aggregate)[1].key, "name");
    EXPECT_EQ(std::get<std::string>((*aggregate)[1].value.value), "VRN Helper Tap");
    EXPECT_EQ((*aggregate)[2].key, "private");
    EXPECT_EQ(std::get<bool>((*aggregate)[2].value.value), true);
    EXPECT_EQ((*aggregate)[3].key, "taps");
    const auto& taps = std::get<PropertyListArray>((*aggregate)[3].value.value);
    ASSERT_EQ(taps.size(), 1u);
    const auto& sub_tap = std::get<PropertyListDictionary>(taps[0].value);
    ASSERT_EQ(sub_tap.size(), 1u);
    EXPECT_EQ(sub_tap[0].key, "uid");
    EXPECT_EQ(std::get<std::string>(sub_tap[0].value.value), tap->uuid_string());

    TapHandle moved = std::move(*started);
    EXPECT_EQ(backend->live_io_procs(), 1);
  }
  const std::vector<Call> expected = {Call::CreateProcessTap,
                                      Call::GetPropertyData,
                                      Call::CreateAggregateDevice,
                                      Call::CreateIOProcID,
                                      Call::Start,
                                      Call::Stop,
                                      Call::DestroyIOProcID,
                                      Call::DestroyAggregateDevice,
                                      Call::DestroyProcessTap};
  EXPECT_EQ(backend->calls(), expected);
  EXPECT_EQ(backend->live_taps(), 0);
  EXPECT_EQ(backend->live_aggregate_devices(), 0);
  // The context went with the handle: once the fixture drops its own sender,
  // no sender is left and the queue is closed.
  queue.first = queue::make_audio_queue().value().first;
  EXPECT_TRUE(queue.second.closed());
}

TEST_F(Tap, AssigningOverARunningTapTearsTheOldOneDownInOrder) {
  auto first = start();
  auto second = start();
  ASSERT_TRUE(first.ok() && second.ok());
  const std::size_t before = backend->calls().size();
  *first = std::move(*second);
  const std::vector<Call> teardown(backend->calls().begin() + static_cast<std::ptrdiff_t>(before),
                                   backend->calls().end());
  const std::vector<Call> expected = {Call::Stop, Call::DestroyIOProcID,
                                      Call::DestroyAggregateDevice, Call::DestroyProcessTap};
  EXPECT_EQ(teardown, expected);
  EXPECT_EQ(backend->live_taps(), 1);
  EXPECT_EQ(backend->live_aggregate_devices(), 1);
  EXPECT_EQ(backend->running_io_procs(), 1);
}

TEST_F(Tap, FormatDecidesRateAndChannelsWithAFallBackForNonsense) {
  struct Case {
    const char* name;
    OSStatus status;
    AudioStreamBasicDescription format;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  const Case cases[] = {
      {"44.1 kHz stereo", 0, float_format(44100.0, 2), 44100, 2},
      {"16 kHz mono", 0, float_format(16000.0, 1), 16000, 1},
      {"fractional rate", 0, float_format(44100.9, 1), 44100, 1},
      {"unreadable", kAudioHardwareUnknownPropertyError, float_format(44100.0, 2), 48000, 1},
      {"rate 0", 0, float_format(0.0, 2), 48000, 1},
      {"no channels", 0, float_format(44100.0, 0), 48000, 1},
      {"negative rate", 0, float_format(-48000.0, 1), 48000, 1},
      {"rate beyond 32 bits", 0, float_format(std::numeric_limits<double>::infinity(), 1), 48000,
       1},
      {"channels wrap to 0", 0, float_format(48000.0, 65536), 48000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->set_tap_format(c.status, c.format);
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->ctx().rate, c.rate);
    EXPECT_EQ(started->ctx().output.pipeline.channels(), c.channels);
  }
}

TEST_F(Tap, SixteenKilohertzNeedsNoResampler) {
  backend->set_tap_format(0, float_format(16000.0, 1));
  auto started = start();
  ASSERT_TRUE(started.ok());
  test::BufferList block({std::vector<float>(4096, 0.5f)}, 1);
  backend->deliver(block.list(), test::timed(0));
  // Exactly one frame, at once: nothing held back for a resampler.
  auto samples = drain();
  ASSERT_EQ(samples.size(), 4096u);
  EXPECT_EQ(samples.front(), 16383);
  EXPECT_EQ(samples.back(), 16383);
}

// At 16 kHz mono, 4096 samples make one frame, so what reached the queue
// shows what was pushed and in which order.
class TapAt16k : public Tap {
 protected:
  void SetUp() override {
    Tap::SetUp();
    backend->set_tap_format(0, float_format(16000.0, 1));
    auto started = start();
    ASSERT_TRUE(started.ok());
    handle.emplace(std::move(*started));
  }
  void TearDown() override {
    handle.reset();
    Tap::TearDown();
  }
  void deliver(const test::BufferList& block, const AudioTimeStamp* time) {
    backend->deliver(block.list(), time);
  }
  std::optional<double> expected() const { return handle->ctx().gap.expected; }

  std::optional<TapHandle> handle;
};

TEST_F(TapAt16k, PauseDropsBlocksAndKeepsTheExpectedSampleTime) {
  test::BufferList block({std::vector<float>(1024, 0.25f)}, 1);
  deliver(block, test::timed(0));
  EXPECT_EQ(expected(), 1024.0);

  paused->store(true);
  for (double at : {1024.0, 2048.0})
    deliver(block, test::timed(at));
  EXPECT_EQ(expected(), 1024.0);

  // 128 ms were dropped: after the pause they are filled before the block.
  paused->store(false);
  deliver(block, test::timed(3072));
  EXPECT_EQ(runtime::GAP_FILLS.load(), 1u);
  auto samples = drain();  // 1024 + 2048 zeros + 1024: one frame
  ASSERT_EQ(samples.size(), 4096u);
  EXPECT_EQ(samples[1023], 8191);
  EXPECT_EQ(samples[1024], 0);
  EXPECT_EQ(samples[3071], 0);
  EXPECT_EQ(samples[3072], 8191);
}

TEST_F(TapAt16k, GapsAreFilledBeforeTheBlockAndOverlapsAreNot) {
  struct Case {
    const char* name;
    double late_samples;
    std::uint64_t fills;
    std::size_t zeros;
    bool reset;
  };
  const Case cases[] = {
      {"on time", 0, 0, 0, false},
      {"32 samples late", 32, 0, 0, false},
      {"33 samples late", 33, 1, 33, false},
      {"4000 samples late", 4000, 1, 4000, false},
      {"4001 samples late", 4001, 0, 0, true},
      {"overlap", -300, 0, 0, false},
  };
  test::BufferList block({std::vector<float>(4096, 0.5f)}, 1);
  double next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handle.reset();
    auto started = start();
    ASSERT_TRUE(started.ok());
    handle.emplace(std::move(*started));
    runtime::reset_for_new_session();
    deliver(block, test::timed(next));
    next += 4096;
    drain();
    double start = next + c.late_samples;
    deliver(block, test::timed(start));
    next = start + 4096;
    EXPECT_EQ(expected(), next);
    EXPECT_EQ(runtime::GAP_FILLS.load(), c.fills);
    EXPECT_EQ(runtime::AEC_RESET_REQUESTED.load(), c.reset);
    deliver(block, test::timed(next));  // flush the filled frames
    next += 4096;
    auto samples = drain();
    std::size_t zeros = 0;
    for (auto sample : samples)
      zeros += sample == 0 ? 1 : 0;
    EXPECT_EQ(zeros, c.zeros);
    if (c.zeros > 0) {
      EXPECT_EQ(samples[0], 0);
    }
  }
}

TEST_F(TapAt16k, UntimedBlocksArePushedWithoutMovingTheExpectedSampleTime) {
  test::BufferList block({std::vector<float>(4096, 0.5f)}, 1);
  deliver(block, test::timed(0));
  AudioTimeStamp untimed{};
  untimed.mSampleTime = 99999;
  untimed.mFlags = kAudioTimeStampHostTimeValid;
  deliver(block, &untimed);
  EXPECT_EQ(drain().size(), 8192u);
  EXPECT_EQ(expected(), 4096.0);
  // Measured against the last timed block: 4096 samples late is a reset.
  deliver(block, test::timed(8192));
  EXPECT_TRUE(runtime::AEC_RESET_REQUESTED.load());
  backend->deliver(block.list(), nullptr);
  EXPECT_EQ(drain().size(), 8192u);
}

TEST_F(TapAt16k, ReadsOnlyBuffersWithDataAndAtMostEight) {
  // Ten buffers of 4096 samples, each with its own level; the second has no data.
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 10; ++i)
    data.emplace_back(4096, 0.05f * static_cast<float>(i + 1));
  test::BufferList block(data, 1);
  block.clear_data(1);
  deliver(block, test::timed(0));
  auto samples = drain();
  ASSERT_EQ(samples.size(), 7u * 4096u);
  std::vector<std::int16_t> levels;
  for (std::size_t frame = 0; frame < 7; ++frame)
    levels.push_back(samples[frame * 4096]);
  const std::vector<std::int16_t> expected_levels = {1638, 4915, 6553, 8191, 9830, 11468, 13106};
  EXPECT_EQ(levels, expected_levels);
  // The gap check counts the same seven buffers: 7 channels of 4096 samples.
  EXPECT_EQ(expected(), 4096.0);
}

TEST_F(TapAt16k, NoInputListIsIgnored) {
  EXPECT_EQ(io_proc(0, nullptr, nullptr, test::timed(0), nullptr, nullptr,
                    const_cast<TapCtx*>(&handle->ctx())),
            0);
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(expected().has_value());
}

}  // namespace
}  // namespace vrn::capture::tap
