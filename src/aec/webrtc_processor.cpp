// The session's echo canceller on WebRTC's audio processing module (AEC3 with
// the residual echo detector): the configuration, the routing of the four
// operations to library calls, and the names of its errors.
#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <api/make_ref_counted.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <modules/audio_processing/residual_echo_detector.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "aec/aec_processor.hpp"
#include "aec/error_names.hpp"
#include "aec/stats_slot.hpp"

namespace vrn::aec {
namespace {

constexpr int kRateHz = 16000;
constexpr std::size_t kChannels = 1;

// How often the capture path refreshes the published statistics: every
// second of microphone audio.
constexpr std::uint64_t kStatsEveryBlocks = 100;

// AEC3 finds the echo's delay with a chain of matched filters over the
// reference down-sampled by 4: each covers 32 sub-blocks of 4 ms and starts
// 24 sub-blocks after the one before. The library's default of 5 filters
// reaches 512 ms; enough of them are chained to reach kLongestEchoPathNs.
constexpr std::int64_t kSubBlockNs = 4'000'000;
constexpr std::int64_t kFilterWindowNs = 32 * kSubBlockNs;
constexpr std::int64_t kFilterShiftNs = 24 * kSubBlockNs;
constexpr std::size_t kDelayFilters = static_cast<std::size_t>(
    1 + (kLongestEchoPathNs - kFilterWindowNs + kFilterShiftNs - 1) / kFilterShiftNs);
static_assert(kFilterWindowNs + kFilterShiftNs * (kDelayFilters - 1) >= kLongestEchoPathNs);

webrtc::EchoCanceller3Config make_echo_config() {
  webrtc::EchoCanceller3Config config;
  config.delay.num_filters = kDelayFilters;
  return config;
}

webrtc::AudioProcessing::Config make_config() {
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = 48000;
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  // This library version has no capture down-mix setting; it always averages
  // the capture channels, which is what we want (and our stream is mono).
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  config.high_pass_filter.enabled = true;
  config.high_pass_filter.apply_in_full_band = true;
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = false;
  config.echo_canceller.enforce_high_pass_filtering = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  return config;
}

AecStats to_aec_stats(const webrtc::AudioProcessingStats& library) {
  AecStats stats;
  if (library.echo_return_loss_enhancement)
    stats.erle = *library.echo_return_loss_enhancement;
  if (library.echo_return_loss)
    stats.erl = *library.echo_return_loss;
  if (library.delay_ms && *library.delay_ms >= 0) {
    stats.delay_ms = static_cast<std::uint32_t>(*library.delay_ms);
  }
  if (library.residual_echo_likelihood)
    stats.residual = *library.residual_echo_likelihood;
  if (library.residual_echo_likelihood_recent_max) {
    stats.residual_max = *library.residual_echo_likelihood_recent_max;
  }
  return stats;
}

// AEC3 fills the echo it suppresses with comfort noise at the level of the
// quietest microphone spectrum it has seen since it started (growing by
// about 0.2 dB a second). Started in the middle of the far end's speech it
// takes the echo itself, heard in the short pauses between words, for the
// noise floor, and the comfort noise stays 25 to 30 dB below the echo for
// as long as the speech has no longer pause. Measured: a reset in mid-speech
// left 24-30 dB in `You`, a canceller that first heard silence 70 dB. So a
// reset canceller first hears this much silence on both sides, as one
// started before the far end spoke does; about 2 ms of work, on the
// microphone thread, once per reset.
constexpr int kSettleBlocks = 30;

// The library is built with its debug checks on, and a single NaN sample
// trips one of them (in the residual echo detector) and aborts the process.
// A NaN carries no audio, so it enters the canceller as silence, just as
// the 16-bit conversion would send it.
bool has_nan(std::span<const float> block) {
  return std::any_of(block.begin(), block.end(), [](float sample) { return std::isnan(sample); });
}
void silence_nans(std::span<float> block) {
  for (float& sample : block) {
    if (std::isnan(sample))
      sample = 0.0f;
  }
}

Result<void> status_result(int status) {
  if (status == webrtc::AudioProcessing::kNoError)
    return {};
  return fail(std::string(error_name(status)));
}

class WebRtcProcessor final : public AecProcessor {
 public:
  explicit WebRtcProcessor(rtc::scoped_refptr<webrtc::AudioProcessing> apm)
      : apm_(std::move(apm)) {}

  Result<void> analyze_render(std::span<const float, kBlockSamples> block) override {
    settle_if_new();
    std::array<float, kBlockSamples> cleaned;
    const float* samples = block.data();
    if (has_nan(block)) {
      std::copy(block.begin(), block.end(), cleaned.begin());
      silence_nans(cleaned);
      samples = cleaned.data();
    }
    const float* const channels[kChannels] = {samples};
    return status_result(apm_->AnalyzeReverseStream(channels, format_));
  }

  Result<void> process_capture(std::span<float, kBlockSamples> block) override {
    // The library passes statistics through a one-slot queue that keeps the
    // first figures after each read, so a reader every few seconds would see
    // old ones. Emptying it just before a block and reading it right after
    // yields that block's figures, published for `stats` to return.
    const bool refresh =
        capture_blocks_.fetch_add(1, std::memory_order_relaxed) % kStatsEveryBlocks == 0;
    settle_if_new();
    if (refresh)
      static_cast<void>(apm_->GetStatistics());
    silence_nans(block);
    float* const channels[kChannels] = {block.data()};
    const int status = apm_->ProcessStream(channels, format_, format_, channels);
    if (refresh)
      published_.publish(to_aec_stats(apm_->GetStatistics()));
    return status_result(status);
  }

  // At most about a second old while the microphone runs.
  AecStats stats() override { return published_.read().value_or(AecStats{}); }

  // The silence goes in on the microphone thread before its next call, so
  // that it is not interleaved with that thread's blocks.
  Result<void> reinitialize() override {
    const int status = apm_->Initialize();
    unsettled_.store(true, std::memory_order_release);
    return status_result(status);
  }

 private:
  // Both sides call it on every block; a plain load keeps the usual case
  // free of a read-modify-write.
  void settle_if_new() {
    if (!unsettled_.load(std::memory_order_acquire) ||
        !unsettled_.exchange(false, std::memory_order_acq_rel))
      return;
    std::array<float, kBlockSamples> silence{};
    const float* const render[kChannels] = {silence.data()};
    float* const capture[kChannels] = {silence.data()};
    for (int block = 0; block < kSettleBlocks; ++block) {
      silence.fill(0.0f);
      static_cast<void>(apm_->AnalyzeReverseStream(render, format_));
      static_cast<void>(apm_->ProcessStream(capture, format_, format_, capture));
    }
  }

  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  // Every call uses this one format, checked by new_processor.
  const webrtc::StreamConfig format_{kRateHz, kChannels};
  std::atomic<std::uint64_t> capture_blocks_{0};
  // Set by a reset: silence is due first.
  std::atomic<bool> unsettled_{false};
  StatsSlot published_;
};

}  // namespace

Result<AecHandle> new_processor() {
  // The library logs to standard error by default; its lines are not ours.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);

  // The detector the library would build itself is missing from this build;
  // attach its residual echo detector explicitly.
  // AEC3 through its factory, which takes the longer delay search.
  webrtc::EchoCanceller3Config echo_config = make_echo_config();
  if (!webrtc::EchoCanceller3Config::Validate(&echo_config))
    return fail("AEC processor: the echo canceller's configuration is out of range");
  rtc::scoped_refptr<webrtc::AudioProcessing> apm =
      webrtc::AudioProcessingBuilder()
          .SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(echo_config))
          .SetEchoDetector(rtc::make_ref_counted<webrtc::ResidualEchoDetector>())
          .Create();
  if (apm == nullptr) {
    return fail("AEC processor: " +
                std::string(error_name(webrtc::AudioProcessing::kNullPointerError)));
  }
  apm->ApplyConfig(make_config());
  // Setting up every stream in our one format now allocates the canceller's
  // state here, not on the first microphone block. The library aborts on a
  // malformed format, so it is checked before use; the block spans then fix
  // the length of every call.
  const webrtc::StreamConfig format(kRateHz, kChannels);
  if (format.num_frames() != kBlockSamples) {
    return fail("AEC processor: " +
                std::string(error_name(webrtc::AudioProcessing::kBadDataLengthError)));
  }
  const int status = apm->Initialize(webrtc::ProcessingConfig{{format, format, format, format}});
  if (status != webrtc::AudioProcessing::kNoError) {
    return fail("AEC processor: " + std::string(error_name(status)));
  }
  return AecHandle(std::make_shared<WebRtcProcessor>(std::move(apm)));
}

}  // namespace vrn::aec
