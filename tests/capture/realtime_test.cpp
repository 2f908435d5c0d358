// The capture callbacks allocate nothing and take no lock once capture runs,
// gap fills included.
#include <gtest/gtest.h>

#include <vector>

#include "buffer_list.hpp"
#include "capture/gap/counters.hpp"
#include "capture/mic/mic.hpp"
#include "capture/tap/tap.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "platform/coreaudio/scripted_backend.hpp"
#include "platform/pulse/block_cutter.hpp"
#include "support/realtime_probe.hpp"

namespace vrn::capture {
namespace {

using namespace platform::coreaudio;

struct Usage {
  std::uint64_t allocations = 0;
  std::uint64_t locks = 0;
};

template <class Work>
Usage measure(Work work) {
  test::RealtimeProbe probe;
  work();
  return {probe.allocations(), probe.mutex_locks()};
}

TEST(Realtime, TapIoProcNeitherAllocatesNorLocks) {
  auto backend = std::make_shared<ScriptedBackend>();
  install_backend(backend);
  gap::reset_for_new_session();
  auto [sender, receiver] = queue::make_audio_queue().value();
  auto started = tap::start_tap(sender, std::make_shared<std::atomic<bool>>(false), nullptr);
  ASSERT_TRUE(started.ok());
  auto* ctx = const_cast<tap::TapCtx*>(&started->ctx());

  std::vector<float> samples(480);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.001f * static_cast<float>(i % 50);
  test::BufferList block({samples}, 1);
  test::BufferList many(std::vector<std::vector<float>>(10, samples), 1);
  double sample_time = 0;
  auto deliver = [&](const test::BufferList& list, double late) {
    sample_time += late;
    tap::io_proc(0, nullptr, list.list(), test::timed(sample_time), nullptr, nullptr, ctx);
    sample_time += 480;
  };
  for (int i = 0; i < 200; ++i)
    deliver(block, 0);  // warm up

  Usage usage = measure([&] {
    for (int i = 0; i < 500; ++i) {
      deliver(block, i % 50 == 0 ? 4800 : 0);  // a 100 ms gap now and then
      if (i % 100 == 0)
        deliver(many, 0);
    }
  });
  EXPECT_GT(gap::GAP_FILLS.load(), 0u);
  EXPECT_EQ(usage.allocations, 0u);
  if (test::RealtimeProbe::counts_mutex_locks()) {
    EXPECT_EQ(usage.locks, 0u);
  }
  // Frames flowed (and the queue filled up and dropped, without waiting).
  EXPECT_TRUE(receiver.try_receive().has_value());
  started = fail("done");
  install_backend(nullptr);
}

TEST(Realtime, MicCallbackNeitherAllocatesNorLocks) {
  gap::reset_for_new_session();
  auto [sender, receiver] = queue::make_audio_queue().value();
  mic::MicState state{
      gap::MicGapState{},
      pipeline::ChannelPipeline::create(48000, 2, nullptr, pipeline::AecRole::Capture).value(),
      sender,
      std::make_shared<std::atomic<bool>>(false),
      48000,
      2};
  std::vector<float> samples(960, 0.25f);
  // The largest block a record stream hands over (a backlog after a stall).
  std::vector<float> largest(platform::pulse::BlockCutter::kMaxBlockFrames * 2, 0.25f);
  std::uint64_t at = 1'000'000'000;
  auto block = [&](std::uint64_t late_ns, const std::vector<float>& data) {
    at += late_ns;
    mic::on_input_block(state, data, at);
    at += data.size() / 2 * 1'000'000'000ULL / 48000;
  };
  for (int i = 0; i < 200; ++i)
    block(0, samples);

  Usage usage = measure([&] {
    for (int i = 0; i < 500; ++i)
      block(i % 50 == 0 ? 100'000'000 : 0, i % 100 == 7 ? largest : samples);
  });
  EXPECT_GT(gap::GAP_FILLS.load(), 0u);
  EXPECT_EQ(usage.allocations, 0u);
  if (test::RealtimeProbe::counts_mutex_locks()) {
    EXPECT_EQ(usage.locks, 0u);
  }
  EXPECT_TRUE(receiver.try_receive().has_value());
}

}  // namespace
}  // namespace vrn::capture
