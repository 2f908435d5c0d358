// After a pipeline is built, the capture paths' work (push, offering frames,
// zero fills) allocates nothing and takes no lock of ours.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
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

aec::EchoPathHandle echo_path_for(Hook hook) {
  switch (hook) {
    case Hook::None:
      return nullptr;
    case Hook::FakeRender:
    case Hook::FakeCapture: {
      auto fake = std::make_shared<testing::FakeProcessor>();
      fake->record = false;
      return std::make_shared<aec::EchoPath>(std::move(fake));
    }
    case Hook::RealRender:
    case Hook::RealCapture:
      return aec::new_echo_path().value();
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
  // In samples per channel.
  const std::size_t callback_sizes[] = {1, 128, 441, 480, 512, 1000, 4096, 8192};
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.rate_hz) + " Hz x" + std::to_string(c.channels) +
                              ", hook " + std::to_string(static_cast<int>(c.hook));
    auto created =
        ChannelPipeline::create(c.rate_hz, c.channels, echo_path_for(c.hook), role_for(c.hook));
    ASSERT_TRUE(created.ok()) << label;
    ChannelPipeline& pipeline = created.value();
    auto [sender, receiver] = queue::make_audio_queue().value();
    std::vector<float> audio(ChannelPipeline::kMaxPushSamplesPerChannel * c.channels);
    for (std::size_t i = 0; i < audio.size(); ++i)
      audio[i] = static_cast<float>(i % 200) / 400.0f;

    std::size_t samples_pushed = 0;  // per channel
    const Footprint footprint = measure([&] {
      // Twenty seconds of audio in every callback size.
      for (std::size_t i = 0; samples_pushed < 20 * c.rate_hz; ++i) {
        const std::size_t size = callback_sizes[i % std::size(callback_sizes)];
        push_and_offer(pipeline, std::span<const float>(audio).first(size * c.channels),
                       Channel::Them, sender);
        samples_pushed += size;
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
    auto created = ChannelPipeline::create(48000, 2, echo_path_for(hook), role_for(hook));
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

// Both sides of one canceller, as the two capture threads run them: the
// system audio hands its blocks over, the microphone waits for them, lets
// blocks go by the hold bound when the reference lags, passes them through
// while it is absent and drops stale reference after a stall; the canceller
// is reset from another thread now and then, as the watchdog does, and the
// microphone's next call settles it.
TEST(RealtimePath, CancellerHandOffNeitherAllocatesNorLocks) {
  for (bool real : {false, true}) {
    auto echo = echo_path_for(real ? Hook::RealCapture : Hook::FakeCapture);
    auto render = ChannelPipeline::create(44100, 2, echo, AecRole::Render);
    auto capture = ChannelPipeline::create(48000, 1, echo, AecRole::Capture);
    ASSERT_TRUE(render.ok() && capture.ok());
    // Played faster than real time: the waits run on the script's clock.
    static std::int64_t now_ns = 0;
    capture->set_clock([] { return now_ns; });
    auto [sender, receiver] = queue::make_audio_queue().value();
    const std::vector<float> tap_block(441 * 2, 0.1f), mic_block(480, 0.1f);
    constexpr std::int64_t kMs = 1'000'000;
    std::atomic<int> resets_asked{0}, resets_done{0};
    std::thread watchdog([&] {
      for (int done = 0; done < 5; ++done) {
        while (resets_asked.load() == done)
          std::this_thread::yield();
        EXPECT_TRUE(echo->canceller().reinitialize().ok());
        resets_done.store(done + 1);
      }
    });
    const Footprint footprint = measure([&] {
      for (std::int64_t ms = 0; ms < 20'000; ms += 10) {
        now_ns = (ms + 10) * kMs;
        const std::int64_t phase = ms % 4000;
        if (phase == 500) {
          const int asked = resets_asked.fetch_add(1) + 1;
          while (resets_done.load() < asked)
            std::this_thread::yield();
        }
        // A stall of the system audio, then its backlog in one burst.
        const bool tap_stalled = phase >= 1000 && phase < 1800;
        if (!tap_stalled) {
          const std::int64_t from = phase == 1800 ? ms - 800 : ms;
          for (std::int64_t t = from; t <= ms; t += 10) {
            render->set_capture_instant(t * kMs);
            push_and_offer(*render, tap_block, Channel::Them, sender);
          }
        }
        // Bursts of 20 microphone blocks now and then.
        if (phase >= 2000 && phase < 3000 && phase % 200 != 190)
          continue;
        const std::int64_t from = phase >= 2000 && phase < 3000 ? ms - 190 : ms;
        for (std::int64_t t = from; t <= ms; t += 10) {
          capture->set_capture_instant(t * kMs);
          push_and_offer(*capture, mic_block, Channel::You, sender);
        }
      }
    });
    watchdog.join();
    EXPECT_EQ(footprint.allocations, 0u) << real;
    EXPECT_EQ(footprint.c_allocations, 0u) << real;
    if (!real && test::RealtimeProbe::counts_mutex_locks()) {
      EXPECT_EQ(footprint.mutex_locks, 0u);
    }
    const auto& counters = echo->counters();
    EXPECT_GT(counters.mic_blocks_covered.load(), 0u);
    EXPECT_GT(counters.mic_blocks_without_reference.load(), 0u);
    EXPECT_GT(counters.reference_blocks_stale.load(), 0u);
    std::size_t queued = 0;
    while (receiver.try_receive())
      ++queued;
    EXPECT_EQ(queued, queue::kAudioQueueCapacity);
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
