// After a pipeline is built, the capture paths' work (push, offering frames,
// zero fills) allocates nothing and takes no lock of ours.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "c_heap_counter.hpp"
#include "capture/gap/gap_rule.hpp"
#include "fake_processor.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "support/realtime_probe.hpp"

namespace vrn::pipeline {
namespace {

// What one run did on the calling thread.
struct Footprint {
  std::uint64_t allocations = 0;
  std::uint64_t c_allocations = 0;
  std::uint64_t mutex_locks = 0;
};

template <class Work>
Footprint measure(Work&& work) {
  const std::uint64_t c_before = test::c_heap_allocations();
  test::RealtimeProbe probe;
  work();
  return {probe.allocations(), test::c_heap_allocations() - c_before, probe.mutex_locks()};
}

enum class Hook { None, FakeRender, FakeCapture, RealRender, RealCapture };

capture::aec::AecHandle processor_for(Hook hook) {
  switch (hook) {
    case Hook::None:
      return nullptr;
    case Hook::FakeRender:
    case Hook::FakeCapture: {
      auto fake = std::make_shared<testing::FakeProcessor>();
      fake->record = false;
      return fake;
    }
    case Hook::RealRender:
    case Hook::RealCapture:
      return capture::aec::new_processor().value();
  }
  return nullptr;
}

AecRole role_for(Hook hook) {
  return hook == Hook::FakeRender || hook == Hook::RealRender ? AecRole::Render : AecRole::Capture;
}

// The library's own internal locks are not ours to count.
bool ours_only(Hook hook) {
  return hook != Hook::RealRender && hook != Hook::RealCapture;
}

TEST(RealtimePath, PushAndOfferNeitherAllocatesNorLocks) {
  struct Case {
    std::uint32_t rate_hz;
    std::uint16_t channels;
    Hook hook;
  };
  const Case cases[] = {
      {48000, 2, Hook::None},        {44100, 1, Hook::None},        {16000, 1, Hook::None},
      {8000, 1, Hook::None},         {96000, 6, Hook::None},        {48000, 2, Hook::FakeRender},
      {44100, 1, Hook::FakeCapture}, {16000, 2, Hook::FakeCapture}, {48000, 2, Hook::RealRender},
      {48000, 1, Hook::RealCapture}, {16000, 1, Hook::RealCapture},
  };
  // Callback sizes a device may choose, up to the largest we reserve for.
  const std::size_t callback_frames[] = {1, 128, 441, 480, 512, 1000, 4096, 8192};
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.rate_hz) + " Hz x" + std::to_string(c.channels) +
                              ", hook " + std::to_string(static_cast<int>(c.hook));
    auto created =
        ChannelPipeline::create(c.rate_hz, c.channels, processor_for(c.hook), role_for(c.hook));
    ASSERT_TRUE(created.ok()) << label;
    ChannelPipeline& pipeline = created.value();
    auto [sender, receiver] = queue::make_audio_queue().value();
    std::vector<float> audio(ChannelPipeline::kMaxPushFrames * c.channels);
    for (std::size_t i = 0; i < audio.size(); ++i)
      audio[i] = static_cast<float>(i % 200) / 400.0f;

    std::size_t frames_pushed = 0;
    const Footprint footprint = measure([&] {
      // Twenty seconds of audio in every callback size.
      for (std::size_t i = 0; frames_pushed < 20 * c.rate_hz; ++i) {
        const std::size_t frames = callback_frames[i % std::size(callback_frames)];
        push_and_offer(pipeline, std::span<const float>(audio).first(frames * c.channels),
                       Channel::Them, sender);
        frames_pushed += frames;
      }
    });
    EXPECT_EQ(footprint.allocations, 0u) << label;
    EXPECT_EQ(footprint.c_allocations, 0u) << label;
    if (ours_only(c.hook) && test::RealtimeProbe::counts_mutex_locks()) {
      EXPECT_EQ(footprint.mutex_locks, 0u) << label;
    }
    // The run did produce audio: the queue is full.
    std::size_t queued = 0;
    while (receiver.try_receive())
      ++queued;
    EXPECT_EQ(queued, queue::kAudioQueueCapacity) << label;
  }
}

TEST(RealtimePath, ZeroFillsNeitherAllocateNorLock) {
  for (Hook hook : {Hook::None, Hook::FakeCapture, Hook::RealCapture}) {
    auto created = ChannelPipeline::create(48000, 2, processor_for(hook), role_for(hook));
    ASSERT_TRUE(created.ok());
    auto [sender, receiver] = queue::make_audio_queue().value();
    const Footprint footprint = measure([&] {
      for (int fill = 0; fill < 200; ++fill) {
        capture::gap::push_zero_fill(created.value(), Channel::You, sender, 12000 * 2);
      }
    });
    EXPECT_EQ(footprint.allocations, 0u);
    EXPECT_EQ(footprint.c_allocations, 0u);
    if (ours_only(hook) && test::RealtimeProbe::counts_mutex_locks()) {
      EXPECT_EQ(footprint.mutex_locks, 0u);
    }
  }
}

// The proof is only as good as its counters.
TEST(RealtimePath, CountersSeeCHeapAllocations) {
  if (!test::counts_c_heap())
    GTEST_SKIP() << "malloc belongs to the sanitizer runtime";
  const Footprint footprint = measure([] {
    void* volatile memory = std::malloc(64);
    std::free(memory);
  });
  EXPECT_EQ(footprint.c_allocations, 1u);
}

}  // namespace
}  // namespace vrn::pipeline
