// Device changes in the middle of a meeting, on a server of the test's own
// (PulseAudio, or PipeWire's pulse server with VRN_AUDIO_SERVER=pipewire):
// headphones plugged in and pulled out, a headset switching profile and
// back, another default microphone, the speakers made again at another rate,
// the server restarted. Each row runs the session's real capture and its
// rebuild twice, with the far end and the user sounding throughout:
//   - without the canceller, what each channel received is followed through
//     what was played: the channel whose device did not change loses
//     nothing, the other one no more than it took to follow, and neither
//     carries the other's signal (the two play tones in separate bands);
//   - with the canceller and the far end heard again by the microphone
//     150 ms later and 10 dB down, the echo left in `You` once the change is
//     5 s old.
#include <gtest/gtest.h>
#include <signal.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aec/echo_path.hpp"
#include "capture/routes/route_listeners.hpp"
#include "capture_on_server.hpp"
#include "conductor/route_rebuild.hpp"
#include "conductor/session.hpp"
#include "platform/coreaudio/backends/pulse_backend.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "platform/pulse/record_stream.hpp"
#include "runtime/capture_counters.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/signal_match.hpp"
#include "support/test_voices.hpp"
#include "ws/status_channel.hpp"

extern char** environ;

namespace vrn::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::kFarTones;
using test::kNearTones;
using test::tones;

constexpr std::uint32_t kRate = 48000;
constexpr double kFrameMs = 4096 / 16.0;
// What a pipeline without the canceller holds besides the frame it fills: a
// partial resampler chunk and what the resampler holds back (at most 54 ms at
// 8 kHz, 18 ms at 22.05 kHz and above).
constexpr double kHeldMs = 80;
// What no capture can hear across a change of device: what the old device
// had not delivered yet (at most one record fragment) and what the device
// the far end moves to renders ahead of time before the new capture joins
// it. The rig's null sinks on PulseAudio render 50 ms ahead while no client
// asks for less (the players ask for 200 ms); the new capture then pulls them
// down to its fragment. Beyond the counted part, the change and the follow, a sink pulled
// out on PulseAudio lost -10 to 38 ms (median 22) over 15 runs, and -25 to
// -6 ms over 7 runs with a low-latency client kept on the sink it falls back
// to; on PipeWire, a headset's sink and microphone removed lost at most 25 ms.
constexpr double kRigRenderAheadMs = 50;
constexpr double kUnheardAtChangeMs =
    kRigRenderAheadMs + platform::pulse::RecordStream::kMaxFragmentMs;
constexpr double kEchoGain = 0.3162;  // 10 dB down
constexpr std::size_t kEchoDelay = kRate * 150 / 1000;

// Noise in syllables: 0.35 s that swells and fades, 0.15 s of silence, so
// that every second holds the same power. Made at 16 kHz and brought to
// 48 kHz, so that all of it lies in the band the helper sends and all of
// the echo's power reaches `You`.
std::vector<float> syllables(double seconds, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<float> at_16k(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < at_16k.size(); ++i) {
    const double in_syllable = std::fmod(static_cast<double>(i) / 16000.0, 0.5);
    const double swell = in_syllable < 0.35 ? std::sin(M_PI * in_syllable / 0.35) : 0.0;
    at_16k[i] = std::clamp(static_cast<float>(swell) * noise(random), -0.9f, 0.9f);
  }
  std::vector<float> samples(at_16k.size() * 3 + 64);
  std::size_t written = 0;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(16000, kRate, 1, at_16k.data(), at_16k.size(), nullptr, samples.data(),
               samples.size(), &written, nullptr, &quality, nullptr);
  samples.resize(written);
  return samples;
}

double power(std::span<const float> samples) {
  double sum = 0;
  for (float sample : samples)
    sum += double(sample) * sample;
  return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

// paplay of a file of samples, in the background until it ends or is
// stopped. The stream is named, so that a test can move it.
class Player {
 public:
  Player(const std::string& sink, const std::vector<float>& samples, const std::string& name) {
    char path[] = "/tmp/vrn-player-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
      return;
    path_ = path;
    FILE* file = fdopen(fd, "wb");
    fwrite(samples.data(), sizeof(float), samples.size(), file);
    fclose(file);
    std::vector<std::string> args{"paplay",
                                  "--raw",
                                  "--format=float32le",
                                  "--channels=1",
                                  "--rate=48000",
                                  "--latency-msec=200",
                                  "--device=" + sink,
                                  "--stream-name=" + name,
                                  path_};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "paplay", nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = 0;
  }
  ~Player() {
    stop();
    if (!path_.empty())
      unlink(path_.c_str());
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string path_;
  pid_t pid_ = 0;
};

bool shell(const std::string& command) {
  return test::run(command) == 0;
}

// Moves the playback stream named `name` to `sink`, as a desktop moves the
// far end onto a device that was plugged in.
bool move_stream(const std::string& name, const std::string& sink) {
  return shell(
      "i=$(pactl list sink-inputs | awk '/^Sink Input #/ {n=substr($3,2)} "
      "/media.name = \"" +
      name +
      "\"/ {print n}'); [ -n \"$i\" ] && "
      "pactl move-sink-input $i " +
      sink);
}

bool stream_exists(const std::string& name) {
  return shell("pactl list sink-inputs | grep -q 'media.name = \"" + name + "\"'");
}

bool on_pipewire() {
  return shell("pactl info 2>/dev/null | grep -q 'on PipeWire'");
}

// A microphone fed by what is played into vrn_mic_feed, as the server's own
// vrn_mic is, at `rate` (PipeWire's remap source drops quanta: a virtual
// source linked to the feed's monitor instead).
bool add_microphone(const std::string& name, std::uint32_t rate) {
  const std::string rate_text = std::to_string(rate);
  if (!on_pipewire()) {
    return test::pactl("load-module module-remap-source source_name=" + name +
                       " master=vrn_mic_feed.monitor channels=1 channel_map=mono rate=" +
                       rate_text + " >/dev/null");
  }
  return test::pactl("load-module module-null-sink media.class=Audio/Source/Virtual sink_name=" +
                     name + " rate=" + rate_text + " channels=1 channel_map=mono >/dev/null") &&
         eventually([&] {
           return shell("pw-link vrn_mic_feed:monitor_MONO " + name +
                        ":input_MONO >/dev/null 2>&1");
         });
}

bool add_sink(const std::string& name, std::uint32_t rate, int channels) {
  return test::pactl("load-module module-null-sink sink_name=" + name +
                     " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                     " norewinds=1 >/dev/null");
}

// True once the server reports `sink` and `source` as its defaults.
bool defaults_are(const std::string& sink, const std::string& source) {
  return eventually(
      [&] {
        return shell("pactl info | grep -qx 'Default Sink: " + sink +
                     "' && pactl info | grep -qx "
                     "'Default Source: " +
                     source + "'");
      },
      5s);
}

// One run of a row: the players, the session's captures and what they sent.
struct Meeting {
  std::vector<float> far, near;
  std::optional<Player> far_player, near_player;
};

// A device change in a row: what is done before the meeting starts, the
// change itself, and what the rebuild should find.
struct Row {
  std::function<bool()> before;  // the devices as they are when the meeting starts
  std::function<bool(test::OwnPulseServer&)> change;
  std::uint8_t changed;       // the captures the rebuild replaces
  std::string sink, source;   // the defaults after the change
  bool echo_after;            // the speakers heard by the microphone afterwards
  bool far_survives = true;   // the far end's stream lives through the change
  bool near_survives = true;  // the user's feed lives through the change
};

struct Followed {
  double change_ms = 0;   // the change itself, as the test makes it
  double notice_ms = 0;   // change → route-change flag
  double rebuild_ms = 0;  // flag → new captures in place
  // Samples received by then.
  std::size_t them_at_change = 0, you_at_change = 0, you_4s_after = 0;
  // What the rebuild counted as lost with the replaced captures.
  double them_counted_ms = 0, you_counted_ms = 0;
  std::vector<float> them, you;
};

class DeviceChange : public test::CaptureOnServer {
 protected:
  void SetUp() override {
    test::CaptureOnServer::SetUp();
    if (IsSkipped())
      return;
    server_.emplace();
    ASSERT_TRUE(server_->started());
    platform::coreaudio::install_backend(platform::coreaudio::make_pulse_backend());
    capture::routes::register_route_listeners();
  }

  // A session's captures on the current defaults.
  conductor::ActiveSession start_session(aec::EchoPathHandle echo) {
    conductor::ActiveSession session{.echo = std::move(echo),
                                     .audio_tx = queue.first,
                                     .session_id = "device-change",
                                     .status_rx = ws::make_status_channel().second,
                                     .paused = paused};
    auto tap = tap::start_tap(queue.first, paused, session.echo);
    EXPECT_TRUE(tap.ok()) << tap.error();
    if (tap)
      session.tap.emplace(std::move(*tap));
    auto mic = mic::start_mic(queue.first, paused, session.echo);
    EXPECT_TRUE(mic.ok()) << mic.error();
    if (mic)
      session.mic = std::make_shared<mic::MicStream>(std::move(*mic));
    return session;
  }

  // The far end plays on the default sink and goes where the desktop moves
  // it; the user speaks into the microphone's feed. The feed starts once the
  // far end's stream is up: when the feed carries the far end's echo, the
  // echo must not come before what it echoes (on a loaded machine a player
  // takes a varying time to start).
  void start_players(Meeting& meeting, bool far, bool near) {
    if (far) {
      meeting.far_player.emplace("@DEFAULT_SINK@", meeting.far, "vrn-far");
      EXPECT_TRUE(eventually([] { return stream_exists("vrn-far"); }, 5s));
    }
    if (near)
      meeting.near_player.emplace("vrn_mic_feed", meeting.near, "vrn-near");
  }

  void drain(Followed& followed) {
    while (auto item = queue.second.try_receive()) {
      auto& samples = item->channel() == Channel::Them ? followed.them : followed.you;
      for (auto sample : item->samples())
        samples.push_back(sample / 32767.0f);
    }
  }

  // Collects what the session sends for `duration`.
  void drain_for(Followed& followed, std::chrono::milliseconds duration) {
    for (const auto until = Clock::now() + duration; Clock::now() < until;) {
      drain(followed);
      std::this_thread::sleep_for(20ms);
    }
  }

  // Plays, changes the devices `played_for` into the meeting, runs the
  // rebuild as the tick does once the change is noticed, plays on for
  // `after` and returns what the session sent.
  Followed play_and_change(const Row& row, Meeting& meeting, aec::EchoPathHandle echo,
                           std::chrono::milliseconds played_for, std::chrono::milliseconds after) {
    Followed followed;
    auto session = start_session(echo);
    std::this_thread::sleep_for(600ms);  // new streams settle before playing
    start_players(meeting, true, true);
    drain_for(followed, played_for);
    if (!row.far_survives)
      meeting.far_player.reset();
    if (!row.near_survives)
      meeting.near_player.reset();
    runtime::take_route_change();
    drain(followed);
    followed.them_at_change = followed.them.size();
    followed.you_at_change = followed.you.size();
    const auto change_started_at = Clock::now();
    EXPECT_TRUE(row.change(*server_));
    // From the end of the change (a restarted server is up again).
    const auto changed_at = Clock::now();
    followed.change_ms =
        std::chrono::duration<double, std::milli>(changed_at - change_started_at).count();
    EXPECT_TRUE(eventually([] { return runtime::ROUTE_CHANGED.load(); }, 2s));
    // The tick meets the server's defaults as they settled, and every
    // notice of the change.
    EXPECT_TRUE(defaults_are(row.sink, row.source)) << test::default_devices_report();
    EXPECT_TRUE(eventually(
        [&] { return (runtime::CHANGED_ROUTES.load() & row.changed) == row.changed; }, 2s));
    const auto noticed_at = Clock::now();
    const auto tick_at = Clock::now();
    const std::uint8_t routes = runtime::take_route_change();
    EXPECT_EQ(routes, row.changed);
    const auto them_unsent = runtime::unsent_at_stop(Channel::Them).load();
    const auto you_unsent = runtime::unsent_at_stop(Channel::You).load();
    EXPECT_TRUE(conductor::replace_captures(session, routes));
    const auto rebuilt_at = Clock::now();
    followed.them_counted_ms =
        static_cast<double>(runtime::unsent_at_stop(Channel::Them).load() - them_unsent) / 16.0;
    followed.you_counted_ms =
        static_cast<double>(runtime::unsent_at_stop(Channel::You).load() - you_unsent) / 16.0;
    if (!row.far_survives || !row.near_survives) {
      // The players whose streams died with their device start again; with
      // the echo in the feed, both together, so that it keeps its place.
      if (echo) {
        meeting.far_player.reset();
        meeting.near_player.reset();
      }
      start_players(meeting, !meeting.far_player, !meeting.near_player);
    }
    followed.notice_ms = std::chrono::duration<double, std::milli>(noticed_at - changed_at).count();
    followed.rebuild_ms = std::chrono::duration<double, std::milli>(rebuilt_at - tick_at).count();
    const auto to_mark = std::min<std::chrono::milliseconds>(after, 4000ms);
    drain_for(followed, to_mark);
    followed.you_4s_after = followed.you.size();
    drain_for(followed, after - to_mark);
    meeting.far_player.reset();
    meeting.near_player.reset();
    session.mic.reset();
    session.tap.reset();
    drain(followed);
    return followed;
  }

  // Continuity and leakage, without the canceller.
  void check_channels(const Row& row) {
    Meeting meeting{tones(kFarTones, 8, 1), tones(kNearTones, 8, 2), {}, {}};
    const auto followed = play_and_change(row, meeting, nullptr, 1500ms, 2500ms);
    const double follow_ms = followed.notice_ms + followed.rebuild_ms;
    RecordProperty("notice_ms", std::to_string(followed.notice_ms));
    RecordProperty("rebuild_ms", std::to_string(followed.rebuild_ms));
    EXPECT_LT(follow_ms, 2000) << "notice " << followed.notice_ms << " ms, rebuild "
                               << followed.rebuild_ms << " ms";

    struct Side {
      const char* name;
      const std::vector<float>& captured;
      const std::vector<float>& played;
      std::span<const double> own, other;
      bool changed, survives;
      double change_at_ms;  // where in the capture the change was made
      double counted_ms;    // lost with the old capture, as the rebuild counted it
    };
    for (const Side& channel :
         {Side{"Them", followed.them, meeting.far, kFarTones, kNearTones,
               (row.changed & runtime::kOutputRoute) != 0, row.far_survives,
               static_cast<double>(followed.them_at_change) / 16.0, followed.them_counted_ms},
          Side{"You", followed.you, meeting.near, kNearTones, kFarTones,
               (row.changed & runtime::kInputRoute) != 0, row.near_survives,
               static_cast<double>(followed.you_at_change) / 16.0, followed.you_counted_ms}}) {
      SCOPED_TRACE(channel.name);
      const auto continuity = test::follow_48k_source(channel.captured, channel.played);
      const double leak = test::energy_share_at(channel.captured, channel.other);
      const std::string prefix = std::string(channel.name) + "_";
      RecordProperty(prefix + "lost_ms", std::to_string(continuity.lost_ms));
      RecordProperty(prefix + "repeated_ms", std::to_string(continuity.repeated_ms));
      RecordProperty(prefix + "inserted_ms", std::to_string(continuity.inserted_ms));
      RecordProperty(prefix + "leak", std::to_string(leak));
      RecordProperty(prefix + "counted_ms", std::to_string(channel.counted_ms));
      std::printf(
          "%s: lost %.1f ms (counted %.1f ms), repeated %.1f ms, inserted %.1f ms, leak %.5f, "
          "source up to %.0f ms, biggest break at %.0f ms, change at %.0f ms\n",
          channel.name, continuity.lost_ms, channel.counted_ms, continuity.repeated_ms,
          continuity.inserted_ms, leak, continuity.last_source_ms, continuity.worst_break_at_ms,
          channel.change_at_ms);
      // A capture that is replaced takes the part of a frame it had not sent
      // yet with it, and nothing more; one that stays loses nothing.
      if (channel.changed)
        EXPECT_LE(channel.counted_ms, kFrameMs + kHeldMs);
      else
        EXPECT_EQ(channel.counted_ms, 0);
      EXPECT_LT(leak, 0.01);
      EXPECT_GT(continuity.matched_windows, 30u);
      if (!channel.survives)
        continue;  // played again from its start: nothing to follow across the change
      if (channel.changed) {
        // Lost: what the old capture had taken but not sent (counted), the
        // change itself and the follow, and what neither device let a
        // capture hear. What the two captures heard while they ran side by
        // side may come twice.
        EXPECT_LE(continuity.lost_ms,
                  channel.counted_ms + followed.change_ms + follow_ms + kUnheardAtChangeMs);
        EXPECT_LE(continuity.repeated_ms, followed.rebuild_ms);
      } else {
        EXPECT_EQ(continuity.repeated_ms, 0);
        EXPECT_EQ(continuity.lost_ms, 0);
        EXPECT_EQ(continuity.inserted_ms, 0);
      }
    }
    std::printf(
        "change took %.0f ms, followed in %.0f ms (notice %.0f, rebuild %.0f); zero fills %llu\n",
        followed.change_ms, follow_ms, followed.notice_ms, followed.rebuild_ms,
        static_cast<unsigned long long>(runtime::GAP_FILLS.load()));
  }

  // The echo left in `You` in the fifth second after the change, in dB
  // below the echo the microphone heard.
  void check_echo_after(const Row& row) {
    auto echo = aec::new_echo_path();
    ASSERT_TRUE(echo.ok()) << echo.error();
    Meeting meeting = echo_meeting();
    const auto followed = play_and_change(row, meeting, *echo, 3000ms, 5500ms);
    check_erle(meeting, followed, "change");
  }

  // The far end with its echo in the microphone's feed.
  static Meeting echo_meeting() {
    std::vector<float> far = syllables(14, 3);
    std::vector<float> near(far.size(), 0.0f);
    for (std::size_t i = kEchoDelay; i < far.size(); ++i)
      near[i] = static_cast<float>(kEchoGain * far[i - kEchoDelay]);
    return Meeting{std::move(far), std::move(near), {}, {}};
  }

  // ERLE of one second of `You` received just before the event, and of the
  // fifth second after it: at least 30 dB again.
  void check_erle(const Meeting& meeting, const Followed& followed, const char* event) {
    const double echo_power = power(meeting.near);
    ASSERT_GE(followed.you_at_change, 16000u);
    ASSERT_GE(followed.you.size(), followed.you_4s_after + 16000);
    auto erle = [&](std::size_t from) {
      const std::span<const float> second(followed.you.data() + from, 16000);
      return 10 * std::log10(echo_power / std::max(power(second), 1e-12));
    };
    const double before = erle(followed.you_at_change - 16000);
    const double after = erle(followed.you_4s_after);
    RecordProperty("erle_before_db", std::to_string(before));
    RecordProperty("erle_db", std::to_string(after));
    std::printf("ERLE just before the %s %.1f dB, in the fifth second after it %.1f dB\n", event,
                before, after);
    EXPECT_GE(after, 30.0);
  }

  // The canceller reset in the middle of the far end's speech from another
  // thread than the microphone's, as the watchdog and the rebuild do.
  void check_echo_after_reset() {
    auto echo = aec::new_echo_path();
    ASSERT_TRUE(echo.ok()) << echo.error();
    Meeting meeting = echo_meeting();
    Followed followed;
    auto session = start_session(*echo);
    std::this_thread::sleep_for(600ms);  // new streams settle before playing
    start_players(meeting, true, true);
    drain_for(followed, 3000ms);
    followed.you_at_change = followed.you.size();
    EXPECT_TRUE((*echo)->canceller().reinitialize().ok());
    drain_for(followed, 4000ms);
    followed.you_4s_after = followed.you.size();
    drain_for(followed, 1500ms);
    meeting.far_player.reset();
    meeting.near_player.reset();
    session.mic.reset();
    session.tap.reset();
    drain(followed);
    check_erle(meeting, followed, "reset");
  }

  void run(const Row& row) {
    if (row.before) {
      ASSERT_TRUE(row.before());
    }
    {
      SCOPED_TRACE("channels");
      check_channels(row);
    }
    if (!row.echo_after)
      return;
    // The second run starts from the devices as they were before.
    server_->stop();
    ASSERT_TRUE(server_->restart());
    platform::coreaudio::install_backend(platform::coreaudio::make_pulse_backend());
    capture::routes::register_route_listeners();
    if (row.before) {
      ASSERT_TRUE(row.before());
    }
    SCOPED_TRACE("echo");
    check_echo_after(row);
  }

  std::optional<test::OwnPulseServer> server_;
};

bool plug_headphones() {
  return add_sink("vrn_headphones", 44100, 2) && test::pactl("set-default-sink vrn_headphones") &&
         move_stream("vrn-far", "vrn_headphones");
}

TEST_F(DeviceChange, CancellerResetMidMeetingCancelsAgain) {
  check_echo_after_reset();
}

TEST_F(DeviceChange, HeadphonesPluggedIn) {
  run({.before = nullptr,
       .change = [](auto&) { return plug_headphones(); },
       .changed = runtime::kOutputRoute,
       .sink = "vrn_headphones",
       .source = "vrn_mic",
       .echo_after = false});
}

TEST_F(DeviceChange, HeadphonesPulledOut) {
  run({.before =
           [] {
             return add_sink("vrn_headphones", 44100, 2) &&
                    test::pactl("set-default-sink vrn_headphones");
           },
       .change = [](auto&) { return test::unload_device("vrn_headphones"); },
       .changed = runtime::kOutputRoute,
       .sink = "vrn_speakers",
       .source = "vrn_mic",
       .echo_after = true});
}

// The headset's hands-free profile: a 16 kHz mono sink and microphone,
// both made the defaults at once.
bool headset_profile() {
  return add_sink("vrn_headset", 16000, 1) && add_microphone("vrn_headset_mic", 16000) &&
         test::pactl("set-default-sink vrn_headset") &&
         test::pactl("set-default-source vrn_headset_mic");
}

TEST_F(DeviceChange, HeadsetSwitchesToItsMicrophoneProfile) {
  run({.before = nullptr,
       .change = [](auto&) { return headset_profile() && move_stream("vrn-far", "vrn_headset"); },
       .changed = runtime::kBothRoutes,
       .sink = "vrn_headset",
       .source = "vrn_headset_mic",
       .echo_after = false});
}

TEST_F(DeviceChange, HeadsetSwitchesBack) {
  run({.before = headset_profile,
       .change =
           [](auto&) {
             return test::unload_device("vrn_headset") && test::unload_device("vrn_headset_mic");
           },
       .changed = runtime::kBothRoutes,
       .sink = "vrn_speakers",
       .source = "vrn_mic",
       .echo_after = true});
}

TEST_F(DeviceChange, DefaultMicrophoneChanged) {
  run({.before = nullptr,
       .change =
           [](auto&) {
             return add_microphone("vrn_mic_2", 44100) &&
                    test::pactl("set-default-source vrn_mic_2");
           },
       .changed = runtime::kInputRoute,
       .sink = "vrn_speakers",
       .source = "vrn_mic_2",
       .echo_after = true});
}

// The speakers made again at 44.1 kHz under the same name, as a sound card
// whose rate is changed is. The far end's stream goes with the old device.
TEST_F(DeviceChange, DefaultSinkRateChanged) {
  // A second sound card takes over as the default while the speakers are
  // gone (else the fallback would be the microphone's feed, whose streams
  // the server would move to the speakers when they come back).
  run({.before =
           [] {
             return test::pactl(
                 "load-module module-null-sink sink_name=vrn_hdmi rate=48000 channels=2 "
                 "norewinds=1 \"sink_properties='device.class=sound priority.session=2000'\" "
                 ">/dev/null");
           },
       .change =
           [](auto&) {
             return test::unload_device("vrn_speakers") && add_sink("vrn_speakers", 44100, 2) &&
                    test::pactl("set-default-sink vrn_speakers");
           },
       .changed = runtime::kOutputRoute,
       .sink = "vrn_speakers",
       .source = "vrn_mic",
       .echo_after = true,
       .far_survives = false});
}

TEST_F(DeviceChange, AudioServerRestarted) {
  run({.before = nullptr,
       .change =
           [](test::OwnPulseServer& server) {
             server.stop();
             return server.restart();
           },
       .changed = runtime::kBothRoutes,
       .sink = "vrn_speakers",
       .source = "vrn_mic",
       .echo_after = true,
       .far_survives = false,
       .near_survives = false});
}

}  // namespace
}  // namespace vrn::capture
