// Gap detection on a healthy audio server over a long run.
//
//   eval "$(scripts/pulse-server.sh start /tmp/vrn-bench)"
//   bench_capture_gaps --seconds 600
//   scripts/pulse-server.sh stop /tmp/vrn-bench
//
// VRN_AUDIO_SERVER=pipewire makes the script start PipeWire's pulse server
// instead; `stress-ng --cpu 2` beside it keeps both cores busy.
//
// Runs the real tap and microphone captures (zero fills and reset requests
// are read from the process-wide counters) next to one raw stream per source
// that measures what the gap checks see: the worst gap between consecutive
// blocks, the samples the timeline skipped (audio the server showed lost), and
// how late blocks were handed over: the worst lateness and how many blocks
// came more than 20 ms late but complete.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/mic/mic.hpp"
#include "capture/tap/tap.hpp"
#include "platform/audio_input/audio_input.hpp"
#include "platform/coreaudio/backends/pulse_backend.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "runtime/capture_counters.hpp"
#include "support/coreaudio/raw_tap.hpp"

namespace {

using namespace vrn;
using namespace vrn::platform::coreaudio;

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr double kLateMs = 20;
constexpr double kGapRuleMs = 2;  // smaller steps are clock following, never filled

// Worst figures of one source, written by its audio thread only.
struct Deviation {
  std::atomic<double> worst_gap_ms{0};      // largest late start, ms
  std::atomic<double> worst_overlap_ms{0};  // largest early start, ms
  std::atomic<double> max_lag_ms{0};        // clock minus block end on the timeline
  std::atomic<double> min_lag_ms{1e9};
  std::atomic<double> skipped_ms{0};
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> late_blocks{0};

  void gap(double ms) {
    if (ms > worst_gap_ms.load())
      worst_gap_ms.store(ms);
    if (-ms > worst_overlap_ms.load())
      worst_overlap_ms.store(-ms);
    if (ms > kGapRuleMs)
      skipped_ms.store(skipped_ms.load() + ms);
  }
  void lag(double ms) {
    if (ms > max_lag_ms.load())
      max_lag_ms.store(ms);
    if (ms < min_lag_ms.load())
      min_lag_ms.store(ms);
    if (ms > kLateMs)
      late_blocks.fetch_add(1);
  }
};

struct TapProbe {
  Deviation deviation;
  double expected = -1;
  double rate = 48000;
};

OSStatus tap_probe(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                   const AudioTimeStamp* time, AudioBufferList*, const AudioTimeStamp*,
                   void* client) {
  auto& probe = *static_cast<TapProbe*>(client);
  double samples = buffers_of(*input)[0].mDataByteSize / sizeof(float);  // mono tap
  if (probe.expected >= 0)
    probe.deviation.gap((time->mSampleTime - probe.expected) / probe.rate * 1e3);
  probe.expected = time->mSampleTime + samples;
  double end_ns = static_cast<double>(time->mHostTime) + samples / probe.rate * 1e9;
  probe.deviation.lag((static_cast<double>(monotonic_ns()) - end_ns) / 1e6);
  probe.deviation.blocks.fetch_add(1);
  return 0;
}

void print(const char* source, const Deviation& d) {
  std::printf(
      "%-4s blocks %8llu  worst gap %7.3f ms  worst overlap %7.3f ms  skipped %7.3f ms  "
      "clock lag %7.3f .. %7.3f ms  late blocks (> %.0f ms) %llu\n",
      source, static_cast<unsigned long long>(d.blocks.load()), d.worst_gap_ms.load(),
      d.worst_overlap_ms.load(), d.skipped_ms.load(), d.min_lag_ms.load(), d.max_lag_ms.load(),
      kLateMs, static_cast<unsigned long long>(d.late_blocks.load()));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atoi(argv[i + 1]);
  }
  if (std::getenv("PULSE_SERVER") == nullptr) {
    std::fprintf(stderr, "set PULSE_SERVER to a private server (scripts/pulse-server.sh)\n");
    return 2;
  }
  install_backend(make_pulse_backend());
  runtime::reset_for_new_session();

  auto [sender, receiver] = queue::make_audio_queue().value();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto tap = capture::tap::start_tap(sender, paused, nullptr);
  auto mic = capture::mic::start_mic(sender, paused, nullptr);
  if (!tap || !mic) {
    std::fprintf(stderr, "capture did not start: %s\n",
                 !tap ? tap.error().c_str() : mic.error().c_str());
    return 1;
  }

  // Raw probes beside the captures.
  TapProbe tap_measure;
  std::optional<test::RawTap> tap_probe_device(std::in_place, "bench", &tap_probe, &tap_measure);
  if (tap_probe_device->status() != 0) {
    std::fprintf(stderr, "tap probe did not start: status %d\n", int(tap_probe_device->status()));
    return 1;
  }

  Deviation mic_measure;
  double mic_rate = 0;
  std::uint16_t mic_channels = 1;
  std::int64_t last_start = -1;
  double last_length = 0;  // samples per channel
  auto mic_probe = platform::audio_input::open_default_input(
      [&](const platform::audio_input::InputConfig& config)
          -> Result<platform::audio_input::InputCallbacks> {
        mic_rate = config.sample_rate;
        mic_channels = config.channels;
        return platform::audio_input::InputCallbacks{
            [&](std::span<const float> samples, std::int64_t start_ns) {
              double length = static_cast<double>(samples.size() / mic_channels);
              if (last_start >= 0) {
                mic_measure.gap(
                    (static_cast<double>(start_ns - last_start) / 1e9 * mic_rate - last_length) /
                    mic_rate * 1e3);
              }
              last_start = start_ns;
              last_length = length;
              mic_measure.lag(
                  (static_cast<double>(monotonic_ns() - start_ns) - length / mic_rate * 1e9) / 1e6);
              mic_measure.blocks.fetch_add(1);
            },
            [](std::string_view text) {
              std::fprintf(stderr, "probe error: %.*s\n", int(text.size()), text.data());
            }};
      });
  if (!mic_probe) {
    std::fprintf(stderr, "microphone probe did not start\n");
    return 1;
  }

  std::printf("capturing for %d s\n", seconds);
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done.load()) {
      while (receiver.try_receive()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  done.store(true);
  drain.join();

  mic_probe = fail("stopped");
  tap_probe_device.reset();

  std::printf("zero fills %llu (expected 0), canceller reset requested: %s\n",
              static_cast<unsigned long long>(runtime::GAP_FILLS.load()),
              runtime::AEC_RESET_REQUESTED.load() ? "yes" : "no");
  print("tap", tap_measure.deviation);
  print("mic", mic_measure);
  return runtime::GAP_FILLS.load() == 0 ? 0 : 1;
}
