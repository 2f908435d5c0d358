// The capture callbacks allocate nothing and take no lock once capture runs,
// gap fills included.
#include <gtest/gtest.h>

#include <vector>

#include "aec/echo_path.hpp"
#include "buffer_list.hpp"
#include "capture/mic/mic.hpp"
#include "capture/tap/tap.hpp"
#include "pipeline/fake_processor.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "platform/pulse/block_cutter.hpp"
#include "runtime/capture_counters.hpp"
#include "support/coreaudio/scripted_backend.hpp"
#include "support/realtime_probe.hpp"

namespace vrn::capture {
namespace {

using namespace platform::coreaudio;

// Counts the allocations and mutex locks made while the tap and microphone callbacks run, first
// each alone and then both sharing a canceller. Each test sets up its objects, runs 200 blocks as
// a warm-up, and measures a longer run that includes gaps. It then checks that the gap or
// canceller paths were really taken, since zero counts would otherwise prove little. Time comes
// from made-up timestamps, so the runs do not wait for real audio.
struct Usage {
  std::uint64_t allocations = 0;
  std::uint64_t locks = 0;
};

// The probe lives only around the work, so setup and later checks are not counted. Its counts are
// read before it is destroyed.
template <class Work>
Usage measure(Work work) {
  test::RealtimeProbe probe;
  work();
  return {probe.allocations(), probe.mutex_locks()};
}

void expect_realtime_safe(const Usage& usage) {
  EXPECT_EQ(usage.allocations, 0u);
  // Locks are compared only where the probe can count them; elsewhere a zero would mean nothing.
  if (test::RealtimeProbe::counts_mutex_locks()) {
    EXPECT_EQ(usage.locks, 0u);
  }
}

TEST(Realtime, TapIoProcNeitherAllocatesNorLocks) {
  auto backend = std::make_shared<ScriptedBackend>();
  // The backend has to be in place before start_tap, which opens its tap on whichever one is
  // installed.
  install_backend(backend);
  runtime::reset_for_new_session();
  auto [sender, receiver] = queue::make_audio_queue().value();
  auto started = tap::start_tap(sender, std::make_shared<std::atomic<bool>>(false), nullptr);
  ASSERT_TRUE(started.ok());
  // The callback takes its context as a mutable pointer, while the accessor returns a const one.
  auto* ctx = const_cast<tap::TapCtx*>(&started->ctx());

  std::vector<float> samples(480);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.001f * static_cast<float>(i % 50);
  test::BufferList block({samples}, 1);
  // Ten buffers of 480 samples in one call. The clock still moves on by only 480 afterwards,
  // because the buffers cover the same stretch of time.
  test::BufferList many(std::vector<std::vector<float>>(10, samples), 1);
  double sample_time = 0;
  // Lateness is added before the call, so the block itself carries the jump; its own length is
  // added after it.
  auto deliver = [&](const test::BufferList& list, double late) {
    sample_time += late;
    tap::io_proc(0, nullptr, list.list(), test::timed(sample_time), nullptr, nullptr, ctx);
    sample_time += 480;
  };
  // Work done only on first use happens here, outside the measurement.
  for (int i = 0; i < 200; ++i)
    deliver(block, 0);  // warm up

  Usage usage = measure([&] {
    for (int i = 0; i < 500; ++i) {
      // At 48 kHz, 4800 samples are 100 ms. The gap comes at 0, 50 and so on up to 450, ten times
      // in all.
      deliver(block, i % 50 == 0 ? 4800 : 0);  // a 100 ms gap now and then
      if (i % 100 == 0)
        deliver(many, 0);
    }
  });
  // Proves that the fill path ran during the measurement, as the warm-up blocks were all on time.
  EXPECT_GT(runtime::GAP_FILLS.load(), 0u);
  expect_realtime_safe(usage);
  // Frames flowed (and the queue filled up and dropped, without waiting).
  EXPECT_TRUE(receiver.try_receive().has_value());
  // Assigning a failure destroys the tap held in started while its backend is still installed.
  // After this, ctx must not be used.
  started = fail("done");
  install_backend(nullptr);
}

TEST(Realtime, MicCallbackNeitherAllocatesNorLocks) {
  runtime::reset_for_new_session();
  auto [sender, receiver] = queue::make_audio_queue().value();
  mic::MicState state{
      gap::MicGapState{},
      source::SourceOutput{
          Channel::You,
          pipeline::ChannelPipeline::create(48000, 2, nullptr, pipeline::AecRole::Capture).value(),
          sender, std::make_shared<std::atomic<bool>>(false)},
      48000, 2};
  std::vector<float> samples(960, 0.25f);
  // The largest block a record stream hands over (a backlog after a stall).
  std::vector<float> largest(platform::pulse::BlockCutter::kMaxBlockSamplesPerChannel * 2, 0.25f);
  std::uint64_t at = 1'000'000'000;
  // Half the data size is the samples per channel, as there are two channels: 960 values are 480
  // samples, or 10000000 ns.
  auto block = [&](std::uint64_t late_ns, const std::vector<float>& data) {
    at += late_ns;
    mic::on_input_block(state, data, at);
    at += data.size() / 2 * 1'000'000'000ULL / 48000;
  };
  for (int i = 0; i < 200; ++i)
    block(0, samples);

  // Late blocks fall on multiples of 50 and the largest ones on 7, 107 and so on, so the two cases
  // never meet in one call.
  Usage usage = measure([&] {
    for (int i = 0; i < 500; ++i)
      block(i % 50 == 0 ? 100'000'000 : 0, i % 100 == 7 ? largest : samples);
  });
  EXPECT_GT(runtime::GAP_FILLS.load(), 0u);
  expect_realtime_safe(usage);
  EXPECT_TRUE(receiver.try_receive().has_value());
}

// With a canceller both callbacks share it: the tap hands the reference over,
// the microphone waits for it and feeds the canceller.
TEST(Realtime, CallbacksSharingTheCancellerNeitherAllocateNorLock) {
  auto backend = std::make_shared<ScriptedBackend>();
  install_backend(backend);
  runtime::reset_for_new_session();
  auto processor = std::make_shared<pipeline::testing::FakeProcessor>();
  processor->record = false;
  const auto echo = std::make_shared<aec::EchoPath>(processor);
  auto [sender, receiver] = queue::make_audio_queue().value();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto started = tap::start_tap(sender, paused, echo);
  ASSERT_TRUE(started.ok());
  auto* ctx = const_cast<tap::TapCtx*>(&started->ctx());
  mic::MicState state{
      gap::MicGapState{},
      source::SourceOutput{
          Channel::You,
          pipeline::ChannelPipeline::create(48000, 1, echo, pipeline::AecRole::Capture).value(),
          sender, paused},
      48000, 1};

  // Played faster than real time: the waits run on the script's clock.
  static std::int64_t at_ns = 1'000'000'000;
  state.output.pipeline.set_clock([] { return at_ns + 10'000'000; });
  std::vector<float> samples(480, 0.25f);
  test::BufferList block({samples}, 1);
  double sample_time = 0;
  auto ten_ms = [&](bool tap_too) {
    if (tap_too) {
      platform::coreaudio::AudioTimeStamp stamp = *test::timed(sample_time);
      stamp.mHostTime = static_cast<std::uint64_t>(at_ns);
      stamp.mFlags |= kAudioTimeStampHostTimeValid;
      tap::io_proc(0, nullptr, block.list(), &stamp, nullptr, nullptr, ctx);
    }
    sample_time += 480;
    mic::on_input_block(state, samples, static_cast<std::uint64_t>(at_ns));
    at_ns += 10'000'000;
  };
  for (int i = 0; i < 200; ++i)
    ten_ms(true);

  Usage usage = measure([&] {
    // Steady, then the system audio stalls (the microphone goes on alone),
    // then it is back.
    for (int i = 0; i < 1500; ++i)
      ten_ms(i < 500 || i >= 1000);
  });
  EXPECT_GT(processor->render_blocks.load(), 0u);
  EXPECT_GT(echo->counters().mic_blocks_without_reference.load(), 0u);
  expect_realtime_safe(usage);
  EXPECT_TRUE(receiver.try_receive().has_value());
  started = fail("done");
  install_backend(nullptr);
}

}  // namespace
}  // namespace vrn::capture
