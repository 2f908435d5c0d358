// Captures through the helper's real system-audio and microphone paths with
// the echo canceller between them, as a session does, but without the
// socket: both channels go to WAV files (with a summary in the receiver's
// keys, so demo-report reads the folder), and every canceller call is logged.
// At the end it reports how the reference reached the canceller against the
// echo in the microphone: the lead of the reference per microphone block,
// the call imbalance and bursts.
//
//   aec-timing --seconds S --out DIR
//
// Prints "capturing" once both paths run, the canceller's statistics every
// 2 s, then the figures.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "aec-timing/call_log.hpp"
#include "aec/aec_processor.hpp"
#include "aec/echo_path.hpp"
#include "capture/mic/mic.hpp"
#include "capture/tap/tap.hpp"
#include "common/diag.hpp"
#include "common/wav_writer.hpp"
#include "platform/coreaudio/backends/pulse_backend.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "runtime/capture_counters.hpp"

namespace {

using namespace vrn;
using Clock = std::chrono::steady_clock;

// As far as the canceller searches, so that a long (Bluetooth) echo path is
// measured wherever the canceller can still find it.
constexpr std::int64_t kMaxEchoLagSamples = aec::kLongestEchoPathNs * 16000 / 1'000'000'000;

std::string optional_text(const std::optional<double>& value) {
  return value ? std::to_string(*value) : "null";
}

// The percentile `fraction` of whole-millisecond buckets, ms.
std::size_t percentile_ms(const aec::AlignmentCounters::MsBuckets& buckets, double fraction) {
  std::uint64_t total = 0;
  for (const auto& bucket : buckets)
    total += bucket.load();
  std::uint64_t seen = 0;
  for (std::size_t ms = 0; ms < buckets.size(); ++ms) {
    seen += buckets[ms].load();
    if (total > 0 && static_cast<double>(seen) >= fraction * static_cast<double>(total))
      return ms;
  }
  return 0;
}

// How the canceller stage ordered the two streams.
void report_alignment(const aec::AlignmentCounters& counters) {
  std::printf("microphone hold-back for the reference: median %zu ms, p99 %zu ms, max %zu ms\n",
              percentile_ms(counters.hold_ms, 0.5), percentile_ms(counters.hold_ms, 0.99),
              percentile_ms(counters.hold_ms, 1.0));
  std::printf(
      "microphone block from its capture to the canceller: median %zu ms, p99 %zu ms, "
      "max %zu ms\n",
      percentile_ms(counters.since_capture_ms, 0.5), percentile_ms(counters.since_capture_ms, 0.99),
      percentile_ms(counters.since_capture_ms, 1.0));
  std::printf(
      "microphone blocks: %llu covered by reference, %llu let go by the wait bound, %llu "
      "without reference; reference blocks: %llu analysed, %llu stale, %llu refused\n",
      static_cast<unsigned long long>(counters.mic_blocks_covered.load()),
      static_cast<unsigned long long>(counters.mic_blocks_timed_out.load()),
      static_cast<unsigned long long>(counters.mic_blocks_without_reference.load()),
      static_cast<unsigned long long>(counters.reference_blocks_analysed.load()),
      static_cast<unsigned long long>(counters.reference_blocks_stale.load()),
      static_cast<unsigned long long>(counters.reference_blocks_refused.load()));
}

int run(double seconds, const std::string& out) {
  platform::coreaudio::install_backend(platform::coreaudio::make_pulse_backend());
  auto processor = aec::new_processor();
  if (!processor) {
    diag::line(processor.error());
    return 1;
  }
  // Two calls per 10 ms, with room for start-up and bursts.
  const auto capacity = static_cast<std::size_t>((seconds + 10) * 2 * 100);
  auto log = std::make_shared<tools::aec_timing::CallLog>(*processor, capacity);
  auto echo = std::make_shared<aec::EchoPath>(log);
  auto you_wav = tools::WavWriter::create(out + "/You.wav", 16000);
  auto them_wav = tools::WavWriter::create(out + "/Them.wav", 16000);
  if (!you_wav || !them_wav) {
    diag::line(you_wav ? them_wav.error() : you_wav.error());
    return 1;
  }

  auto [audio_tx, audio_rx] = queue::make_audio_queue().value();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto mic = capture::mic::start_mic(audio_tx, paused, echo);
  if (!mic) {
    diag::line("microphone: " + mic.error());
    return 1;
  }
  auto tap = capture::tap::start_tap(std::move(audio_tx), paused, echo);
  if (!tap) {
    diag::line("system audio: " + tap.error());
    return 1;
  }
  std::puts("capturing");
  std::fflush(stdout);

  const Clock::time_point start = Clock::now();
  Clock::time_point next_stats = start + std::chrono::seconds(2);
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    while (auto item = audio_rx.try_receive()) {
      auto& wav = item->channel() == Channel::You ? *you_wav : *them_wav;
      if (auto written = wav.append(item->samples()); !written)
        diag::line(written.error());
    }
    if (Clock::now() >= next_stats) {
      const aec::AecStats stats = log->stats();
      std::printf("t=%.0f s erle=%s erl=%s delay_ms=%s residual_max=%s\n",
                  std::chrono::duration<double>(Clock::now() - start).count(),
                  optional_text(stats.erle).c_str(), optional_text(stats.erl).c_str(),
                  stats.delay_ms ? std::to_string(*stats.delay_ms).c_str() : "null",
                  optional_text(stats.residual_max).c_str());
      std::fflush(stdout);
      next_stats += std::chrono::seconds(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double captured_s = std::chrono::duration<double>(Clock::now() - start).count();
  mic = fail("stopped");  // stops the microphone stream
  tap = fail("stopped");  // destroys the tap and its device

  std::ofstream(out + "/summary.txt")
      << "connections: 1\nconnected_seconds: " << captured_s
      << "\nseconds_you: " << static_cast<double>(you_wav->samples_written()) / 16000
      << "\nseconds_them: " << static_cast<double>(them_wav->samples_written()) / 16000
      << "\nstats_messages: 0\nmalformed_messages: 0\nrefused_401: 0\nrefused_404: 0\n"
         "refused_other: 0\nlast_resets: 0\nlast_gap_fills: "
      << runtime::GAP_FILLS.load() << "\nlast_route_rebuilds: 0\n";

  report_alignment(echo->counters());

  const auto calls = log->calls();
  std::printf("canceller calls: %zu\n", calls.size());
  const auto figures = tools::analyse_calls(calls, kMaxEchoLagSamples);
  if (!figures) {
    std::puts("no echo-only stretch found: no timing figures");
    return 0;
  }
  std::printf(
      "echo in the microphone stream: %.1f ms after its reference sample (correlation "
      "%.3f)\n",
      static_cast<double>(figures->echo_lag_samples) / 16.0, figures->echo_correlation);
  std::string by_window;
  for (const auto& window : figures->echo_windows) {
    char entry[48];
    std::snprintf(entry, sizeof entry, " %.0f s: %.1f ms;", window.start_s,
                  static_cast<double>(window.lag_samples) / 16.0);
    by_window += entry;
  }
  std::printf("echo delay in the echo-only windows:%s\n", by_window.c_str());
  std::printf(
      "reference lead at the canceller per microphone block: min %.1f ms, 1st percentile "
      "%.1f ms, median %.1f ms, max %.1f ms; echo before its reference in %.1f %% of "
      "blocks\n",
      figures->lead_min_ms, figures->lead_p1_ms, figures->lead_median_ms, figures->lead_max_ms,
      100 * figures->echo_first_share);
  std::printf(
      "reference minus microphone calls after 2 s: %lld to %lld blocks; longest runs: %zu "
      "reference calls, %zu microphone calls in a row; pairing changes after 2 s: %zu\n",
      static_cast<long long>(figures->imbalance_min),
      static_cast<long long>(figures->imbalance_max), figures->longest_render_run,
      figures->longest_capture_run, figures->pairing_changes);
  if (!figures->first_pairing_changes_s.empty()) {
    std::string at;
    for (double s : figures->first_pairing_changes_s) {
      char entry[24];
      std::snprintf(entry, sizeof entry, " %.2f s", s);
      at += entry;
    }
    std::printf("first pairing changes at:%s\n", at.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  std::string out;
  // Arguments are read in pairs. An unknown flag is skipped together with its value, and a last
  // flag without a value is ignored, which leaves its default for the check below.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds") {
      // Text that is not a number leaves `seconds` at 0 and so ends in the usage message. Parsing
      // stops at the first character that does not fit: "10s" counts as 10.
      std::from_chars(value.data(), value.data() + value.size(), seconds);
    } else if (flag == "--out") {
      out = value;
    }
  }
  if (seconds <= 0 || out.empty()) {
    diag::line("usage: aec-timing --seconds S --out DIR");
    return 2;
  }
  return run(seconds, out);
}
