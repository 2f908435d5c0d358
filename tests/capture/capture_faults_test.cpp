// Capture under faults, on the audio server the fixture started (PulseAudio,
// or PipeWire's pulse server with VRN_AUDIO_SERVER=pipewire): a process
// stopped for a while, a sink suspended, a server killed and started again,
// a queue nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/mic/mic.hpp"
#include "capture/tap/tap.hpp"
#include "capture_on_server.hpp"
#include "platform/coreaudio/backends/pulse_backend.hpp"
#include "platform/coreaudio/hardware.hpp"
#include "queue/drop_ledger.hpp"
#include "runtime/capture_counters.hpp"
#include "support/diag_capture.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/signal_match.hpp"

extern char** environ;

namespace vrn::capture {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildDirVariable = "VRN_CAPTURE_CHILD_DIR";

using test::eventually;

bool on_pipewire() {
  return test::run("pactl info 2>/dev/null | grep -q 'on PipeWire'") == 0;
}

std::vector<float> read_samples(const fs::path& path) {
  std::vector<float> samples;
  std::ifstream in(path, std::ios::binary);
  for (std::int16_t sample; in.read(reinterpret_cast<char*>(&sample), sizeof sample);)
    samples.push_back(sample / 32767.0f);
  return samples;
}

using CaptureFaults = test::CaptureOnServer;

// The capture child's verdicts: zero fills, and whether a reset was asked.
struct GapCounters {
  std::uint64_t fills = 0;
  bool reset = false;
  bool operator==(const GapCounters&) const = default;
};

// The child side of the stopped-process test: the helper's real capture,
// its frames written to files in the folder the parent names, until the
// parent asks it to stop. Skipped when run on its own.
TEST_F(CaptureFaults, ChildCapturesUntilAskedToStop) {
  const char* dir_text = std::getenv(kChildDirVariable);
  if (dir_text == nullptr)
    GTEST_SKIP() << "runs as the child of CaptureFaults.StoppedProcess*";
  const fs::path dir(dir_text);
  auto tap = tap::start_tap(queue.first, paused, nullptr);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto mic = mic::start_mic(queue.first, paused, nullptr);
  ASSERT_TRUE(mic.ok()) << mic.error();
  std::ofstream them(dir / "Them.raw", std::ios::binary), you(dir / "You.raw", std::ios::binary);
  std::ofstream(dir / "ready");
  std::optional<GapCounters> written;
  for (bool last = false; !last;) {
    last = fs::exists(dir / "stop");
    while (auto item = queue.second.try_receive()) {
      auto samples = item->samples();
      (item->channel() == Channel::Them ? them : you)
          .write(reinterpret_cast<const char*>(samples.data()),
                 static_cast<std::streamsize>(samples.size_bytes()));
    }
    // Kept current, so that the parent can wait for a verdict.
    const GapCounters now{runtime::GAP_FILLS.load(), runtime::AEC_RESET_REQUESTED.load()};
    if (written != now) {
      std::ofstream(dir / "counters.new") << now.fills << ' ' << now.reset << '\n';
      fs::rename(dir / "counters.new", dir / "counters");
      written = now;
    }
    if (!last)
      std::this_thread::sleep_for(20ms);
  }
}

// The capture process of the tests below: ChildCapturesUntilAskedToStop run
// as a child of this test program, writing into a fresh folder. A failed
// assertion in the test must not leave it running.
class CapturingChild {
 public:
  explicit CapturingChild(const std::string& name)
      : dir_(fs::temp_directory_path() / ("vrn-" + name + "-" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv(kChildDirVariable, dir_.c_str(), 1);
    const std::string log = (dir_ / "child.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT,
                                     0600);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=CaptureFaults.ChildCapturesUntilAskedToStop";
    char* argv[] = {self.data(), filter.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    unsetenv(kChildDirVariable);
  }
  ~CapturingChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!::testing::Test::HasFailure())  // kept for a look otherwise
      fs::remove_all(dir_);
  }
  CapturingChild(const CapturingChild&) = delete;
  CapturingChild& operator=(const CapturingChild&) = delete;

  bool started() const {
    return pid_ > 0 && eventually([&] { return fs::exists(dir_ / "ready"); }, 20s);
  }
  void stop_for(std::chrono::milliseconds stall) const {
    kill(pid_, SIGSTOP);
    std::this_thread::sleep_for(stall);
    kill(pid_, SIGCONT);
  }
  std::optional<GapCounters> counters() const {
    GapCounters counters;
    std::ifstream in(dir_ / "counters");
    if (!(in >> counters.fills >> counters.reset))
      return std::nullopt;
    return counters;
  }
  // Asks the child to stop; empty when it ended cleanly, else how it ended.
  std::string finish() {
    std::ofstream(dir_ / "stop");
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = 0;
    if (!ended)
      return "not a child of this process";
    if (WIFSIGNALED(status))
      return std::string("killed by ") + strsignal(WTERMSIG(status)) + ", see " + log();
    if (WEXITSTATUS(status) != 0)
      return "exit status " + std::to_string(WEXITSTATUS(status)) + ", see " + log();
    return "";
  }
  std::vector<float> captured(const char* channel) const {
    return read_samples(dir_ / (std::string(channel) + ".raw"));
  }
  std::string log() const { return (dir_ / "child.log").string(); }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

// The helper stopped (SIGSTOP) and continued, four times: the server keeps
// every sample, so each one arrives once, in its place, and nothing is zero
// filled on either channel. What the helper captured is followed through the
// signals that were played. On a loaded machine a PipeWire graph now and then
// plays a quantum of silence (5.3 ms) into a stream, shifting the rest or in
// the place of a piece of it; such silences are allowed and counted, a
// lost, repeated or changed stretch is not.
class StoppedProcess : public CaptureFaults, public ::testing::WithParamInterface<int> {};

TEST_P(StoppedProcess, DeliversEverySampleOnceWithoutZeroFill) {
  CapturingChild child("stop");
  ASSERT_TRUE(child.started());
  std::this_thread::sleep_for(600ms);  // let new streams settle before playing

  // Both channels hear a signal that spans the stops. A backlog is read in
  // a burst at a random phase of the stream, so the process is stopped
  // several times.
  constexpr int kStops = 4;
  const auto length =
      static_cast<std::size_t>(48000 * (2.5 + kStops * (1.0 + GetParam() / 1000.0)));
  const auto far = test::test_signal(length, 48000, 21);
  const auto near = test::test_signal(length, 48000, 22);
  std::thread speakers([&] { test::play("vrn_speakers", far, 48000); });
  std::thread microphone([&] { test::play("vrn_mic_feed", near, 48000); });
  for (int stop = 0; stop < kStops; ++stop) {
    std::this_thread::sleep_for(1000ms);
    child.stop_for(std::chrono::milliseconds(GetParam()));
  }
  speakers.join();
  microphone.join();
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(child.finish(), "");

  const auto counters = child.counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->fills, 0u);
  EXPECT_FALSE(counters->reset);
  for (const auto& [channel, played] : {std::pair{"Them", &far}, std::pair{"You", &near}}) {
    SCOPED_TRACE(channel);
    const auto placement = test::placement_in_48k_source(child.captured(channel), *played);
    RecordProperty(std::string("server_silences_") + channel, std::to_string(placement.silences));
    EXPECT_EQ(placement.fault, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedProcess, ::testing::Values(300, 650, 2000),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// Stopped for longer than the server holds (about 22 s of each stream on
// PulseAudio): the server drops what does not fit, the helper's timeline
// shows it as lost once it has caught up, and a gap that long asks for a
// canceller reset instead of a zero fill.
TEST_F(CaptureFaults, StopLongerThanTheServerHoldsAsksForAReset) {
  CapturingChild child("long-stop");
  ASSERT_TRUE(child.started());
  std::this_thread::sleep_for(2s);  // a few timing reports: the healthy level
  child.stop_for(30s);
  EXPECT_TRUE(eventually([&] { return child.counters().value_or(GapCounters{}).reset; }, 30s));
  ASSERT_EQ(child.finish(), "");
  EXPECT_EQ(child.counters().value_or(GapCounters{1, true}).fills, 0u);
}

// A suspended sink delivers nothing to its monitor: the server's timing shows
// the stretch as missing, and the gap rule fills a short one and asks for a
// canceller reset after a long one. Capture goes on after the resume.
TEST_F(CaptureFaults, SuspendedSinkIsARealHole) {
  auto tap = tap::start_tap(queue.first, paused, nullptr);
  ASSERT_TRUE(tap.ok()) << tap.error();
  std::this_thread::sleep_for(2s);  // a few timing reports: the healthy level
  struct Case {
    std::chrono::milliseconds suspended;
    bool fills;
  };
  for (const Case& c : {Case{100ms, true}, Case{1000ms, false}}) {
    SCOPED_TRACE(c.suspended.count());
    runtime::reset_for_new_session();
    ASSERT_TRUE(test::pactl("suspend-sink vrn_speakers 1"));
    std::this_thread::sleep_for(c.suspended);
    ASSERT_TRUE(test::pactl("suspend-sink vrn_speakers 0"));
    while (queue.second.try_receive()) {
    }
    // Capture goes on: frames keep coming.
    ASSERT_TRUE(eventually([&] { return queue.second.try_receive().has_value(); }, 10s));
    const bool pipewire = on_pipewire();
    // A shortfall counts once timing reports have shown it for a second.
    auto judged = [] {
      return runtime::GAP_FILLS.load() > 0 || runtime::AEC_RESET_REQUESTED.load();
    };
    if (pipewire) {
      std::this_thread::sleep_for(4s);
    } else {
      eventually(judged, 8000ms);
    }
    const bool filled = runtime::GAP_FILLS.load() > 0;
    const bool reset = runtime::AEC_RESET_REQUESTED.load();
    RecordProperty("suspend_" + std::to_string(c.suspended.count()) + "ms",
                   std::string(filled ? "filled" : "") + (reset ? "reset" : ""));
    if (pipewire) {
      // PipeWire's null sink keeps its monitor running while suspended: no
      // hole, nothing to fill.
      EXPECT_FALSE(filled || reset);
      continue;
    }
    EXPECT_EQ(filled, c.fills);
    EXPECT_EQ(reset, !c.fills);
  }
}

// The server dies: the microphone reports it and asks for a rebuild; once a
// server runs again, capture starts again through the same backend.
TEST_F(CaptureFaults, ServerKilledAndStartedAgain) {
  test::OwnPulseServer server;
  ASSERT_TRUE(server.started());
  platform::coreaudio::install_backend(platform::coreaudio::make_pulse_backend());
  test::DiagCapture diag;
  {
    auto tap = tap::start_tap(queue.first, paused, nullptr);
    ASSERT_TRUE(tap.ok()) << tap.error();
    auto mic = mic::start_mic(queue.first, paused, nullptr);
    ASSERT_TRUE(mic.ok()) << mic.error();
    ASSERT_TRUE(eventually([&] { return queue.second.try_receive().has_value(); }, 10s));
    server.stop();
    ASSERT_TRUE(eventually([] { return runtime::ROUTE_CHANGED.load(); }, 10s));
    ASSERT_TRUE(server.restart());
  }
  while (queue.second.try_receive()) {
  }
  auto tap = tap::start_tap(queue.first, paused, nullptr);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto mic = mic::start_mic(queue.first, paused, nullptr);
  ASSERT_TRUE(mic.ok()) << mic.error();
  int them = 0, you = 0;
  ASSERT_TRUE(eventually(
      [&] {
        while (auto item = queue.second.try_receive())
          ++(item->channel() == Channel::Them ? them : you);
        return them > 0 && you > 0;
      },
      10s));
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoul(line.substr(6));
  }
  return 0;
}

// Nobody reads the queue: both channels drop, each told in one line when it
// starts and one when frames get through again; memory stays flat.
TEST_F(CaptureFaults, QueueNobodyReadsDropsAndSaysSo) {
  test::DiagCapture diag;
  std::size_t started_kib = 0, later_kib = 0;
  {
    // Tells what it sees when polled, as the session polls it every period.
    queue::DropReporter reporter(queue.first.drops());
    auto tap = tap::start_tap(queue.first, paused, nullptr);
    ASSERT_TRUE(tap.ok()) << tap.error();
    auto mic = mic::start_mic(queue.first, paused, nullptr);
    ASSERT_TRUE(mic.ok()) << mic.error();
    auto told = [&](const std::string& line) {
      const auto lines = diag.lines();
      return std::count(lines.begin(), lines.end(), line);
    };
    // 64 frames hold about 8 s of each channel.
    ASSERT_TRUE(eventually(
        [&] {
          reporter.report();
          return told("Them audio: dropping started (audio queue full or closed)") == 1 &&
                 told("You audio: dropping started (audio queue full or closed)") == 1;
        },
        20s));
    started_kib = resident_kib();
    std::this_thread::sleep_for(4s);
    later_kib = resident_kib();
    // Room again: the next frames of each channel get through.
    ASSERT_TRUE(eventually(
        [&] {
          while (queue.second.try_receive()) {
          }
          reporter.report();
          const auto lines = diag.lines();
          auto ended = [&](const char* channel) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
              return line.rfind(std::string(channel) + " audio: dropping ended, ", 0) == 0;
            });
          };
          return ended("Them") && ended("You");
        },
        10s));
  }
  const auto lines = diag.lines();
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& line : lines)
    RecordProperty("told", line);
  EXPECT_LT(later_kib, started_kib + 1024);
}

}  // namespace
}  // namespace vrn::capture
