// Soak: both channels streamed for a long stretch of audio through the
// helper's real parts: the channel pipelines (resampler, echo-canceller hook
// and the WebRTC canceller), the audio queue, the socket session and TLS, to
// the development receiver, which records what arrives. Audio is generated
// and fed as fast as the queue takes it, not in real time. Every few minutes
// of audio the capture pipelines are rebuilt as after a route change, and
// the TCP link is dropped under the session, which reconnects.
//
//   bench_soak [--minutes 60] [--rebuild-every 3] [--reconnect-every 5]
//              (all in minutes of audio)
//
// Prints the process's resident memory at the start and every ten minutes of
// audio, frames sent, received and dropped per channel, and wall time; then
// checks that every frame offered to the queue reached the receiver at most
// once, unaltered and in order, that the ones missing are exactly those the
// drop ledger counted, and that memory stayed flat after the first ten
// minutes. Exits 1 when a check fails; the receiver's recording is then kept
// for a look (its folder is printed first), otherwise removed.
//
// Frames are fed on, at the real pace, while the session reconnects, as
// capture goes on in the helper; the session discards them and counts them in
// the drop ledger. The link is only dropped once the receiver has recorded
// every frame sent: a frame written into a connection that dies is lost
// without the sender ever knowing (the protocol has no acknowledgements), so
// only then does "sent = received + dropped" hold exactly.
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aec/echo_path.hpp"
#include "common/receiver_process.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "queue/audio_queue.hpp"
#include "queue/drop_ledger.hpp"
#include "runtime/capture_counters.hpp"
#include "runtime/runtime.hpp"
#include "soak/frame_check.hpp"
#include "soak/tls_front.hpp"
#include "support/test_certificates.hpp"
#include "ws/session.hpp"
#include "ws/status_channel.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vrn::Channel;
using vrn::Result;
using vrn::bench::soak::SentFrames;
using vrn::bench::soak::TlsFront;
using vrn::pipeline::ChannelPipeline;
using vrn::tools::ReceiverProcess;

// System audio as a tap delivers it, and a microphone at another rate, so
// that both resampler ratios run.
constexpr std::uint32_t kThemRate = 48000;
constexpr std::uint16_t kThemChannels = 2;
constexpr std::uint32_t kYouRate = 44100;
constexpr std::uint16_t kYouChannels = 1;
// Audio is fed in steps of 10 ms, a typical callback.
constexpr std::int64_t kStepNs = 10'000'000;
constexpr std::size_t kStepsPerMinute = 6000;
constexpr std::size_t kThemStepSamplesPerChannel = kThemRate / 100;
constexpr std::size_t kYouStepSamplesPerChannel = kYouRate / 100;
constexpr std::size_t kReportEveryMinutes = 10;
constexpr double kFramesPerMinute = 60.0 * 16000.0 / vrn::queue::kFrameSamples;
constexpr std::int64_t kRssGrowthLimitKb = 1024;
#ifdef __SANITIZE_ADDRESS__
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
constexpr const char* kSession = "soak";
constexpr const char* kToken = "soak-token";

struct Options {
  double minutes = 60;
  double rebuild_every = 3;
  double reconnect_every = 5;
};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    double* target = flag == "--minutes"           ? &options.minutes
                     : flag == "--rebuild-every"   ? &options.rebuild_every
                     : flag == "--reconnect-every" ? &options.reconnect_every
                                                   : nullptr;
    if (target == nullptr || i + 1 >= argc) {
      return vrn::fail(
          "usage: bench_soak [--minutes M] [--rebuild-every M] [--reconnect-every M]"
          " (minutes of audio)");
    }
    const std::string_view value = argv[++i];
    auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), *target);
    if (status != std::errc() || end != value.data() + value.size() || !(*target > 0))
      return vrn::fail("bad value for " + std::string(flag) + ": " + std::string(value));
  }
  return options;
}

// Resident memory, in all and the part backed by no file (heap, stacks):
// the rest is pages of the program and its libraries touched so far.
struct Resident {
  std::int64_t total_kb = 0;
  std::int64_t anonymous_kb = 0;
};
Resident resident_memory() {
  std::ifstream status("/proc/self/status");
  Resident resident;
  for (std::string line; std::getline(status, line);) {
    std::int64_t* field = line.rfind("VmRSS:", 0) == 0     ? &resident.total_kb
                          : line.rfind("RssAnon:", 0) == 0 ? &resident.anonymous_kb
                                                           : nullptr;
    if (field != nullptr)
      *field = std::stoll(line.substr(line.find(':') + 1));
  }
  return resident;
}

// What the allocator holds from the system, and how much of it is handed out
// (chunks parked in the threads' caches count as handed out): growth of the
// first is a leak or a growing container, growth of the second alone is the
// allocator's own keeping.
struct HeapFigures {
  std::int64_t used_kb;
  std::int64_t held_kb;
};
HeapFigures heap_figures() {
  const struct mallinfo2 info = ::mallinfo2();
  return {static_cast<std::int64_t>((info.uordblks + info.hblkhd) / 1024),
          static_cast<std::int64_t>((info.arena + info.hblkhd) / 1024)};
}

// The capture pipelines' clock follows the audio fed, not the wall: the
// canceller's waits are then measured in audio time, as in real time capture.
std::int64_t g_audio_now_ns = 0;
std::int64_t audio_now() {
  return g_audio_now_ns;
}

// Far end: noise under a slowly moving envelope, different on each side.
// Near end: quieter noise of its own plus the far end's echo 40 ms later.
class TestSignals {
 public:
  void next(std::span<float> them_interleaved, std::span<float> you) {
    for (std::size_t i = 0; i < kThemStepSamplesPerChannel; ++i, ++them_samples_) {
      const double t = static_cast<double>(them_samples_) / kThemRate;
      const auto envelope =
          static_cast<float>(0.2 + 0.15 * std::sin(2 * std::numbers::pi * 0.7 * t));
      const float left = envelope * noise_(random_);
      const float right = envelope * noise_(random_);
      them_interleaved[2 * i] = left;
      them_interleaved[2 * i + 1] = right;
      them_history_[them_samples_ % them_history_.size()] = 0.5f * (left + right);
    }
    for (std::size_t i = 0; i < kYouStepSamplesPerChannel; ++i, ++you_samples_) {
      const double echo_at = (static_cast<double>(you_samples_) / kYouRate - kEchoDelaySeconds);
      float echo = 0;
      if (echo_at >= 0) {
        const auto index = static_cast<std::uint64_t>(echo_at * kThemRate);
        echo = 0.4f * them_history_[index % them_history_.size()];
      }
      you[i] = 0.05f * noise_(random_) + echo;
    }
  }

 private:
  static constexpr double kEchoDelaySeconds = 0.04;
  std::minstd_rand random_{20261216};
  std::uniform_real_distribution<float> noise_{-1.0f, 1.0f};
  std::vector<float> them_history_ = std::vector<float>(kThemRate / 4);
  // Samples per channel generated so far.
  std::uint64_t them_samples_ = 0;
  std::uint64_t you_samples_ = 0;
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(2ms)) {
    if (done())
      return true;
  }
  return done();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Frames of `channel` that the queue's ledger counted as dropped, for either cause.
std::uint64_t dropped_frames(const vrn::queue::DropLedger& drops, Channel channel) {
  using vrn::queue::DropCause;
  return (drops.dropped_samples(channel, DropCause::NoConnection) +
          drops.dropped_samples(channel, DropCause::QueueFullOrClosed)) /
         vrn::queue::kFrameSamples;
}

struct ChannelFeed {
  Channel channel;
  std::optional<ChannelPipeline> pipeline;
  SentFrames sent;
  // The ledger's count once every frame was received or dropped, taken
  // before the queue closes.
  std::uint64_t dropped_at_end = 0;
};

class Soak {
 public:
  Soak(const Options& options, ReceiverProcess& receiver, TlsFront& front,
       vrn::aec::EchoPathHandle echo)
      : options_(options),
        receiver_(receiver),
        front_(front),
        echo_(std::move(echo)),
        them_{Channel::Them, std::nullopt, SentFrames(expected_frames()), 0},
        you_{Channel::You, std::nullopt, SentFrames(expected_frames()), 0} {}

  Result<void> run(const std::string& url, const std::string& ca_pem);

 private:
  std::size_t expected_frames() const {
    return static_cast<std::size_t>(options_.minutes * kFramesPerMinute) + 16;
  }
  Result<void> build_pipelines();
  Result<void> feed_step();
  Result<void> offer(vrn::pipeline::FrameList frames, ChannelFeed& feed);
  Result<void> wait_until_all_received();
  Result<void> drop_link();
  bool reconnected() const;
  void report(const char* when);
  Result<void> check();

  const Options& options_;
  ReceiverProcess& receiver_;
  TlsFront& front_;
  vrn::aec::EchoPathHandle echo_;
  ChannelFeed them_;
  ChannelFeed you_;
  std::optional<vrn::queue::AudioSender> audio_tx_;
  std::optional<vrn::ws::StatusReceiver> status_rx_;
  // Declared before the task's handle, which must not outlive it: the
  // handle's strand refers to the pool's strand service.
  vrn::runtime::Runtime runtime_;
  vrn::runtime::TaskHandle task_;
  TestSignals signals_;
  std::vector<float> them_block_ = std::vector<float>(kThemStepSamplesPerChannel * kThemChannels);
  std::vector<float> you_block_ = std::vector<float>(kYouStepSamplesPerChannel * kYouChannels);
  std::int64_t capture_ns_ = 1'000'000'000;
  std::size_t steps_ = 0;
  std::uint64_t links_opened_before_drop_ = 0;
  bool reconnecting_ = false;
  std::size_t rebuilds_ = 0;
  std::size_t drops_ = 0;
  Clock::time_point wall_start_ = Clock::now();
  std::optional<std::int64_t> rss_after_first_report_kb_;
  std::int64_t rss_last_kb_ = 0;
};

// As the conductor rebuilds capture after a route change: the new pipelines
// are made next to the old ones (taking over the canceller's reference roles),
// the old ones go, the canceller starts afresh. Samples inside the old
// pipelines that never made a whole frame are lost, as in the helper.
Result<void> Soak::build_pipelines() {
  using vrn::pipeline::AecRole;
  auto you = ChannelPipeline::create(kYouRate, kYouChannels, echo_, AecRole::Capture);
  if (!you)
    return vrn::fail(you.error());
  auto them = ChannelPipeline::create(kThemRate, kThemChannels, echo_, AecRole::Render);
  if (!them)
    return vrn::fail(them.error());
  const bool rebuild = you_.pipeline.has_value();
  you_.pipeline.reset();
  you_.pipeline.emplace(std::move(*you));
  them_.pipeline.reset();
  them_.pipeline.emplace(std::move(*them));
  you_.pipeline->set_clock(&audio_now);
  them_.pipeline->set_clock(&audio_now);
  if (rebuild) {
    if (auto reset = echo_->canceller().reinitialize(); !reset)
      return vrn::fail("canceller reinitialization failed: " + reset.error());
    vrn::runtime::ROUTE_REBUILDS.fetch_add(1, std::memory_order_relaxed);
    ++rebuilds_;
  }
  return {};
}

// Offers each frame until the queue takes it: as fast as the session sends.
Result<void> Soak::offer(vrn::pipeline::FrameList frames, ChannelFeed& feed) {
  for (vrn::pipeline::Frame frame : frames) {
    while (!audio_tx_->try_send(feed.channel, frame)) {
      if (task_.finished())
        return vrn::fail("the session ended while frames were still being fed");
      std::this_thread::sleep_for(100us);
    }
    feed.sent.add(frame);
  }
  return {};
}

// 10 ms of both channels, the system audio first as its callback would
// usually come first; each block is stamped with its capture time.
Result<void> Soak::feed_step() {
  signals_.next(them_block_, you_block_);
  g_audio_now_ns = capture_ns_ + kStepNs;
  them_.pipeline->set_capture_instant(capture_ns_);
  if (auto offered = offer(them_.pipeline->push(them_block_), them_); !offered)
    return offered;
  you_.pipeline->set_capture_instant(capture_ns_);
  if (auto offered = offer(you_.pipeline->push(you_block_), you_); !offered)
    return offered;
  capture_ns_ += kStepNs;
  ++steps_;
  return {};
}

Result<void> Soak::wait_until_all_received() {
  const bool all = wait_for(
      [&] {
        return receiver_.frames_recorded(Channel::Them) +
                       dropped_frames(audio_tx_->drops(), Channel::Them) ==
                   them_.sent.size() &&
               receiver_.frames_recorded(Channel::You) +
                       dropped_frames(audio_tx_->drops(), Channel::You) ==
                   you_.sent.size();
      },
      120s);
  if (!all)
    return vrn::fail("frames sent but neither received nor counted as dropped after 120 s");
  return {};
}

// Once nothing is in flight: drops the link and waits until the session has
// let the dead connection go, so that every frame fed from now on is either
// discarded and counted or sent on the next connection.
Result<void> Soak::drop_link() {
  if (auto idle = wait_until_all_received(); !idle)
    return idle;
  const std::uint64_t closed_before = front_.links_closed_by_client();
  links_opened_before_drop_ = front_.links_opened();
  front_.cut();
  if (!wait_for([&] { return front_.links_closed_by_client() > closed_before; }, 60s))
    return vrn::fail("the session did not notice the dropped link within 60 s");
  ++drops_;
  reconnecting_ = true;
  return {};
}

bool Soak::reconnected() const {
  // The session publishes Connecting before it opens the next link, so a
  // Streaming seen after that link opened belongs to it.
  return front_.links_opened() > links_opened_before_drop_ &&
         status_rx_->current().kind == vrn::ws::Status::Kind::Streaming;
}

void Soak::report(const char* when) {
  const Resident resident = resident_memory();
  rss_last_kb_ = resident.total_kb;
  const HeapFigures heap = heap_figures();
  std::printf(
      "%-10s audio %6.1f min  wall %8.1f s  rss %7lld kB (anonymous %7lld kB)  "
      "heap used/held %5lld/%5lld kB  sent them/you %6zu/%6zu  received %6llu/%6llu  "
      "dropped %4llu/%4llu\n",
      when, static_cast<double>(steps_) / kStepsPerMinute, seconds_since(wall_start_),
      static_cast<long long>(rss_last_kb_), static_cast<long long>(resident.anonymous_kb),
      static_cast<long long>(heap.used_kb), static_cast<long long>(heap.held_kb), them_.sent.size(),
      you_.sent.size(), static_cast<unsigned long long>(receiver_.frames_recorded(Channel::Them)),
      static_cast<unsigned long long>(receiver_.frames_recorded(Channel::You)),
      static_cast<unsigned long long>(dropped_frames(audio_tx_->drops(), Channel::Them)),
      static_cast<unsigned long long>(dropped_frames(audio_tx_->drops(), Channel::You)));
  std::fflush(stdout);
}

Result<void> Soak::run(const std::string& url, const std::string& ca_pem) {
  vrn::runtime::reset_for_new_session();
  if (auto built = build_pipelines(); !built)
    return built;
  auto queue = vrn::queue::make_audio_queue();
  if (!queue)
    return vrn::fail(queue.error());
  audio_tx_.emplace(std::move(queue->first));
  auto [status_tx, status_rx] = vrn::ws::make_status_channel();
  status_rx_.emplace(std::move(status_rx));

  // The helper's own timing; only the authority that signed the test
  // certificate is trusted instead of the public web roots.
  vrn::ws::SessionOptions session_options;
  session_options.trusted_roots_pem = ca_pem;
  task_ = runtime_.spawn(
      vrn::ws::run_session(url, kSession, std::move(queue->second), std::move(status_tx),
                           echo_->canceller_handle(), std::move(session_options)),
      "soak session");
  if (!wait_for([&] { return status_rx_->current().kind == vrn::ws::Status::Kind::Streaming; },
                30s)) {
    return vrn::fail("the session did not reach the receiver within 30 s");
  }

  wall_start_ = Clock::now();
  report("start");
  const auto steps_of = [](double minutes) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(minutes * kStepsPerMinute));
  };
  const std::size_t total_steps = steps_of(options_.minutes);
  const std::size_t rebuild_steps = steps_of(options_.rebuild_every);
  const std::size_t drop_steps = steps_of(options_.reconnect_every);
  const std::size_t report_steps = kReportEveryMinutes * kStepsPerMinute;
  auto paced_until = Clock::now();
  while (steps_ < total_steps) {
    if (steps_ > 0 && steps_ % report_steps == 0) {
      report("");
      if (!rss_after_first_report_kb_)
        rss_after_first_report_kb_ = rss_last_kb_;
    }
    if (steps_ > 0 && steps_ % rebuild_steps == 0) {
      if (auto built = build_pipelines(); !built)
        return built;
    }
    if (steps_ > 0 && steps_ % drop_steps == 0 && !reconnecting_) {
      if (auto dropped = drop_link(); !dropped)
        return dropped;
      paced_until = Clock::now();
    }
    if (auto fed = feed_step(); !fed)
      return fed;
    if (reconnecting_) {
      if (reconnected()) {
        reconnecting_ = false;
      } else if (task_.finished()) {
        return vrn::fail("the session gave up reconnecting");
      } else {
        // Capture goes on at its real pace while the session reconnects.
        paced_until += std::chrono::nanoseconds(kStepNs);
        std::this_thread::sleep_until(paced_until);
      }
    }
  }
  if (auto idle = wait_until_all_received(); !idle)
    return idle;
  report("end");
  for (ChannelFeed* feed : {&them_, &you_})
    feed->dropped_at_end = dropped_frames(audio_tx_->drops(), feed->channel);

  // The queue closes: the session sends a close frame and ends.
  audio_tx_.reset();
  if (!wait_for([&] { return task_.finished(); }, 30s))
    return vrn::fail("the session did not end within 30 s of the queue closing");
  return check();
}

Result<void> Soak::check() {
  const double wall = seconds_since(wall_start_);
  auto summary = receiver_.stop();
  if (!summary)
    return vrn::fail(summary.error());
  std::printf("wall time: %.1f s for %.1f min of audio (%.1fx real time)\n", wall,
              static_cast<double>(steps_) / kStepsPerMinute,
              static_cast<double>(steps_) / 100.0 / wall);
  std::printf("route rebuilds: %zu, link drops: %zu, connections: %s, malformed messages: %s\n",
              rebuilds_, drops_, (*summary)["connections"].c_str(),
              (*summary)["malformed_messages"].c_str());
  std::printf("bytes the TLS front dropped after a cut: %llu\n",
              static_cast<unsigned long long>(front_.bytes_discarded()));
  const vrn::aec::AecStats stats = echo_->canceller().stats();
  const auto& alignment = echo_->counters();
  std::printf(
      "canceller: erle %.1f dB, delay %d ms; microphone blocks with their reference %llu, "
      "released by the wait bound %llu, without reference %llu\n",
      stats.erle.value_or(std::nan("")), stats.delay_ms ? static_cast<int>(*stats.delay_ms) : -1,
      static_cast<unsigned long long>(alignment.mic_blocks_covered.load()),
      static_cast<unsigned long long>(alignment.mic_blocks_timed_out.load()),
      static_cast<unsigned long long>(alignment.mic_blocks_without_reference.load()));

  bool ok = (*summary)["malformed_messages"] == "0" &&
            (*summary)["connections"] == std::to_string(drops_ + 1);
  for (const ChannelFeed* feed : {&them_, &you_}) {
    const bool is_you = feed->channel == Channel::You;
    auto comparison = feed->sent.compare_with_recording(receiver_.wav_path(feed->channel));
    if (!comparison)
      return vrn::fail(comparison.error());
    const std::uint64_t dropped = feed->dropped_at_end;
    const std::size_t repeated = feed->sent.repeated_checksums();
    const bool once = comparison->unexpected == 0 && comparison->matched == comparison->received &&
                      comparison->missing == dropped && repeated == 0;
    std::printf(
        "%-4s sent %zu  received %zu (receiver's count %s)  dropped by the ledger %llu  "
        "missing %zu  unexpected %zu  repeated checksums %zu  -> %s\n",
        is_you ? "You" : "Them", feed->sent.size(), comparison->received,
        (*summary)[is_you ? "frames_you" : "frames_them"].c_str(),
        static_cast<unsigned long long>(dropped), comparison->missing, comparison->unexpected,
        repeated, once ? "every frame received once or counted as dropped" : "FAILED");
    ok = ok && once;
  }
  if (kUnderAddressSanitizer) {
    std::printf("rss growth: not judged, AddressSanitizer's quarantine holds freed memory\n");
  } else if (rss_after_first_report_kb_) {
    const std::int64_t growth = rss_last_kb_ - *rss_after_first_report_kb_;
    std::printf("rss growth after the first %zu min: %lld kB -> %s\n", kReportEveryMinutes,
                static_cast<long long>(growth), growth < kRssGrowthLimitKb ? "flat" : "FAILED");
    ok = ok && growth < kRssGrowthLimitKb;
  } else {
    std::printf("rss growth: not judged, the run is shorter than %zu min\n", kReportEveryMinutes);
  }
  if (!ok)
    return vrn::fail("soak failed");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  const auto certificates = vrn::test::make_test_certificates();
  auto receiver = ReceiverProcess::start(VRN_RECEIVER_PATH, kSession, kToken);
  if (!receiver) {
    std::fprintf(stderr, "%s\n", receiver.error().c_str());
    return 1;
  }
  auto front = TlsFront::start(certificates, (*receiver)->port());
  if (!front) {
    std::fprintf(stderr, "%s\n", front.error().c_str());
    return 1;
  }
  auto echo = vrn::aec::new_echo_path();
  if (!echo) {
    std::fprintf(stderr, "%s\n", echo.error().c_str());
    return 1;
  }
  std::printf("recording in %s\n", (*receiver)->out_dir().c_str());
  const std::string url = "wss://localhost:" + std::to_string((*front)->port()) + "/ws/meeting/" +
                          kSession + "?role=audio&token=" + kToken;
  Soak soak(*options, **receiver, **front, std::move(*echo));
  if (auto done = soak.run(url, certificates.ca_pem); !done) {
    (*receiver)->keep_out_dir();
    std::printf("soak: %s (the recording is kept)\n", done.error().c_str());
    return 1;
  }
  // The recording goes with the receiver: a passing hour leaves a quarter of a gigabyte.
  return 0;
}
