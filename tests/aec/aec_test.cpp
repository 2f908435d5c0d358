#include <gtest/gtest.h>
#include <modules/audio_processing/include/audio_processing.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "aec/aec_processor.hpp"
#include "aec/echo_path.hpp"
#include "aec/error_names.hpp"
#include "aec/stats_slot.hpp"
#include "pipeline/channel_pipeline.hpp"

namespace vrn::aec {
namespace {

using Block = std::array<float, kBlockSamples>;

AecHandle make_processor() {
  auto created = new_processor();
  EXPECT_TRUE(created.ok()) << created.error();
  return created.ok() ? created.value() : nullptr;
}

// Far-end noise and the microphone hearing it through a loudspeaker: a pure
// delay and a gain, changeable while running.
class EchoRoom {
 public:
  EchoRoom(std::size_t delay_samples, float gain) : gain_(gain) { set_delay(delay_samples); }
  void set_delay(std::size_t delay_samples) { line_.assign(delay_samples, 0.0f); }

  // Next 10 ms: the reference and what the microphone picks up.
  void next(Block& far, Block& near) {
    for (std::size_t i = 0; i < kBlockSamples; ++i) {
      far[i] = 0.3f * noise_(random_);
      line_.push_back(far[i]);
      near[i] = gain_ * line_.front();
      line_.pop_front();
    }
  }

 private:
  std::mt19937 random_{7};
  std::normal_distribution<float> noise_{0.0f, 1.0f};
  std::deque<float> line_;
  float gain_;
};

double energy(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples)
    sum += double(s) * s;
  return sum;
}

TEST(AecErrorNames, FollowTheLibraryStatusCodes) {
  using Apm = webrtc::AudioProcessing;
  struct Case {
    int status;
    std::string_view name;
  };
  const Case cases[] = {
      {Apm::kUnspecifiedError, "Unspecified"},
      {Apm::kCreationFailedError, "InitializationFailed"},
      {Apm::kUnsupportedComponentError, "UnsupportedComponent"},
      {Apm::kUnsupportedFunctionError, "UnsupportedFunction"},
      {Apm::kNullPointerError, "NullPointer"},
      {Apm::kBadParameterError, "BadParameter"},
      {Apm::kBadSampleRateError, "BadSampleRate"},
      {Apm::kBadDataLengthError, "BadDataLength"},
      {Apm::kBadNumberChannelsError, "BadNumberChannels"},
      {Apm::kFileError, "File"},
      {Apm::kStreamParameterNotSetError, "StreamParameterNotSet"},
      {Apm::kNotEnabledError, "NotEnabled"},
      {Apm::kBadStreamParameterWarning, "Unspecified"},
      {42, "Unspecified"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_name(c.status), c.name) << c.status;
}

TEST(AecProcessor, ReportsNothingBeforeTheFirstMicrophoneBlock) {
  AecHandle processor = make_processor();
  ASSERT_TRUE(processor);
  Block far{};
  ASSERT_TRUE(processor->analyze_render(far).ok());
  const AecStats stats = processor->stats();
  EXPECT_FALSE(stats.erle || stats.erl || stats.delay_ms || stats.residual || stats.residual_max);
}

// Through both pipelines' stages of one echo path, as the two capture paths
// use them: the echo is removed from the microphone channel, the reference
// passes unaltered.
TEST(AecProcessor, CancelsEchoThroughTheEchoPath) {
  AecHandle processor = make_processor();
  ASSERT_TRUE(processor);
  const auto echo = std::make_shared<EchoPath>(processor);
  auto render = pipeline::ChannelPipeline::create(16000, 1, echo, pipeline::AecRole::Render);
  auto capture = pipeline::ChannelPipeline::create(16000, 1, echo, pipeline::AecRole::Capture);
  ASSERT_TRUE(render.ok() && capture.ok());

  EchoRoom room(/*delay_samples=*/640, /*gain=*/0.3f);  // 40 ms, about -10 dB
  Block far, near;
  std::vector<float> near_history;
  std::vector<std::int16_t> far_out, near_out;
  for (int block = 0; block < 1000; ++block) {  // 10 s
    room.next(far, near);
    near_history.insert(near_history.end(), near.begin(), near.end());
    for (auto frame : render->push(far))
      far_out.insert(far_out.end(), frame.begin(), frame.end());
    for (auto frame : capture->push(near))
      near_out.insert(near_out.end(), frame.begin(), frame.end());
  }
  ASSERT_GE(near_out.size(), 8 * 16000u);
  // The last two seconds of output against the same stretch of input.
  const std::size_t from = near_out.size() - 2 * 16000;
  std::vector<float> out_tail;
  for (std::size_t i = from; i < near_out.size(); ++i)
    out_tail.push_back(near_out[i] / 32767.0f);
  const double in_energy = energy(std::span<const float>(near_history).subspan(from, 2 * 16000));
  const double reduction_db = 10 * std::log10(in_energy / energy(out_tail));
  EXPECT_GT(reduction_db, 20.0);
  const AecStats stats = processor->stats();
  ASSERT_TRUE(stats.erle && stats.erl && stats.delay_ms);
  EXPECT_GT(*stats.erle, 10.0);
  EXPECT_NEAR(*stats.delay_ms, 40.0, 12.0);
}

// The library hands statistics over through a one-slot queue; read every ten
// seconds it would report the state just after the previous read. After the
// echo path changes, the next read must show the new path.
TEST(AecProcessor, StatisticsShowTheCurrentEchoPath) {
  AecHandle processor = make_processor();
  ASSERT_TRUE(processor);
  EchoRoom room(/*delay_samples=*/640, /*gain=*/0.3f);
  Block far, near;
  auto run_seconds = [&](int seconds) {
    for (int block = 0; block < seconds * 100; ++block) {
      room.next(far, near);
      ASSERT_TRUE(processor->analyze_render(far).ok());
      ASSERT_TRUE(processor->process_capture(near).ok());
    }
  };
  run_seconds(10);
  const AecStats before = processor->stats();
  ASSERT_TRUE(before.delay_ms);
  EXPECT_NEAR(*before.delay_ms, 40.0, 12.0);

  room.set_delay(1920);  // 120 ms
  run_seconds(10);
  const AecStats after = processor->stats();
  ASSERT_TRUE(after.delay_ms);
  EXPECT_NEAR(*after.delay_ms, 120.0, 12.0);
}

TEST(AecProcessor, ReinitializeWhileStreamingKeepsBothPathsRunning) {
  AecHandle processor = make_processor();
  ASSERT_TRUE(processor);
  const auto echo = std::make_shared<EchoPath>(processor);
  auto render = pipeline::ChannelPipeline::create(48000, 2, echo, pipeline::AecRole::Render);
  auto capture = pipeline::ChannelPipeline::create(44100, 1, echo, pipeline::AecRole::Capture);
  ASSERT_TRUE(render.ok() && capture.ok());
  // Both threads run faster than real time; the microphone's waits follow
  // its own 10 ms blocks.
  static std::atomic<std::int64_t> mic_now_ns{0};
  capture->set_clock([] { return mic_now_ns.load(); });
  std::atomic<bool> running{true};
  std::atomic<std::size_t> render_frames{0}, capture_frames{0};
  std::atomic<int> mic_blocks{0};
  std::thread tap([&] {
    std::vector<float> block(2 * 480, 0.1f);
    for (int i = 0; i < 600; ++i)
      render_frames += render->push(block).size();
  });
  std::thread mic([&] {
    std::vector<float> block(441, 0.1f);
    for (int i = 0; i < 600; ++i) {
      mic_now_ns += 10'000'000;
      capture_frames += capture->push(block).size();
      ++mic_blocks;
    }
  });
  // A reset every few microphone blocks, far more often than the watchdog
  // and the rebuild ever reset. Not back to back: each reset costs the
  // microphone its settling blocks, and resets in a tight loop would starve
  // it (under ThreadSanitizer for many minutes).
  std::thread watchdog([&] {
    int reset_at = 0;
    while (running.load()) {
      if (mic_blocks.load() - reset_at < 5) {
        std::this_thread::yield();
        continue;
      }
      reset_at = mic_blocks.load();
      EXPECT_TRUE(processor->reinitialize().ok());
      static_cast<void>(processor->stats());
    }
  });
  tap.join();
  mic.join();
  running = false;
  watchdog.join();
  // Six seconds each: 16 kHz frames of 4096 samples, less what is held back.
  EXPECT_GE(render_frames.load(), 22u);
  EXPECT_GE(capture_frames.load(), 22u);
}

// One NaN from a device must not take the canceller (or the process) down:
// it enters as silence and both paths go on cancelling.
TEST(AecProcessor, NanSamplesEnterAsSilence) {
  AecHandle processor = make_processor();
  ASSERT_TRUE(processor);
  EchoRoom room(/*delay_samples=*/640, /*gain=*/0.3f);
  Block far, near;
  double in_energy = 0, out_energy = 0;
  for (int block = 0; block < 1000; ++block) {
    room.next(far, near);
    if (block == 300)
      far[7] = std::numeric_limits<float>::quiet_NaN();
    if (block == 400)
      near[7] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(processor->analyze_render(far).ok());
    if (block >= 800)
      in_energy += energy(near);
    ASSERT_TRUE(processor->process_capture(near).ok());
    if (block == 400) {
      EXPECT_FALSE(std::isnan(near[7]));
    }
    if (block >= 800)
      out_energy += energy(near);
  }
  EXPECT_GT(10 * std::log10(in_energy / out_energy), 20.0);
  EXPECT_TRUE(processor->stats().erle);
}

TEST(StatsSlot, ReadersNeverSeeAHalfWrittenSnapshot) {
  StatsSlot slot;
  EXPECT_FALSE(slot.read());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint32_t k = 1; k <= 200000; ++k) {
      AecStats stats;
      stats.erle = k;
      stats.erl = k;
      stats.delay_ms = k;
      stats.residual = k;
      if (k % 2 == 0)
        stats.residual_max = k;
      slot.publish(stats);
    }
    done = true;
  });
  std::size_t reads = 0;
  while (!done.load() || reads == 0) {
    const std::optional<AecStats> stats = slot.read();
    if (!stats)
      continue;
    ++reads;
    const double k = *stats->erle;
    ASSERT_EQ(*stats->erl, k);
    ASSERT_EQ(*stats->delay_ms, k);
    ASSERT_EQ(*stats->residual, k);
    ASSERT_EQ(stats->residual_max.has_value(), static_cast<std::uint32_t>(k) % 2 == 0);
  }
  writer.join();
  EXPECT_EQ(*slot.read()->erle, 200000.0);
}

}  // namespace
}  // namespace vrn::aec
