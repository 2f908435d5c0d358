// Sessions started for real: microphone on the private PulseAudio server,
// tap on the scripted hardware backend, socket against a loopback server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <regex>

#include "capture/routes/route_listeners.hpp"
#include "conductor/idle.hpp"
#include "conductor/status_display.hpp"
#include "conductor_fixture.hpp"
#include "loopback_meeting_server.hpp"
#include "protocol/service_hosts.hpp"
#include "runtime/capture_counters.hpp"
#include "support/coreaudio/scripted_backend.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/pulse_server.hpp"

namespace vrn::conductor::test {
namespace {

// A rebuild's lines without the ones telling what a replaced capture had not
// sent yet, which depend on when the rebuild came; those must be well formed.
std::vector<std::string> without_loss_lines(const std::vector<std::string>& lines) {
  static const std::regex loss(
      "route change: (You|Them) lost [0-9]+ ms of audio with its old capture");
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (line.starts_with("route change: You lost") || line.starts_with("route change: Them lost"))
      EXPECT_TRUE(std::regex_match(line, loss)) << line;
    else
      kept.push_back(line);
  }
  return kept;
}

using platform::coreaudio::ScriptedBackend;
using ws::Status;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
const std::string kStreaming = "Streaming \xE2\x97\x8F";

std::string link_for(const std::string& session, const std::string& token = "secret-token") {
  return "vrn://pair?session=" + session + "&token=" + token +
         "&host=" + protocol::allowed_hosts()[0];
}

// One scripted backend for the whole process: the route listeners are
// installed on it once, at the first session start.
ScriptedBackend& backend() {
  static auto installed = [] {
    auto made = std::make_shared<ScriptedBackend>();
    platform::coreaudio::install_backend(made);
    return made;
  }();
  return *installed;
}

class StartTest : public ConductorTest {
 protected:
  void SetUp() override {
    ConductorTest::SetUp();
    const char* pulse_dir = std::getenv("VRN_PULSE_DIR");
    if (pulse_dir == nullptr)
      GTEST_SKIP() << "needs the test PulseAudio server (VRN_PULSE_DIR)";
    vrn::test::use_pulse_server(pulse_dir);
    for (auto call : {ScriptedBackend::Call::CreateProcessTap, ScriptedBackend::Call::Start}) {
      backend().set_status(call, platform::coreaudio::kAudioHardwareNoError);
    }
    app_.socket_url = [this](const protocol::PairParams& params) {
      return server_.url_for(params.session);
    };
    for (auto& delay : app_.session_options.timing.reconnect_delays)
      delay = 20ms;
  }

  bool wait_for(const std::function<bool()>& done) { return shell_.run_until(done, kWait); }
  bool wait_streaming() {
    // The label and the tooltip are two requests; wait for both.
    return wait_for([&] {
      return shell_.item_text("status") == kStreaming &&
             shell_.tooltip() == "Corvane Helper \xE2\x80\x94 " + kStreaming;
    });
  }

  LoopbackMeetingServer server_;
};

TEST_F(StartTest, FirstValidLinkStartsAStreamingSession) {
  const auto first_generation = NEXT_GENERATION.load();
  pair_from_urls(app_, {"vrn://pair?session=x", link_for("meet-a"), "vrn://pair?session=b b"});
  ASSERT_TRUE(ACTIVE.has_value());
  EXPECT_EQ(ACTIVE->session_id, "meet-a");
  EXPECT_EQ(ACTIVE->generation, first_generation);
  EXPECT_EQ(NEXT_GENERATION.load(), first_generation + 1);
  EXPECT_EQ(ACTIVE->rebuild_failures, 0);
  EXPECT_FALSE(ACTIVE->paused->load());
  EXPECT_TRUE(ACTIVE->tap.has_value());
  EXPECT_NE(ACTIVE->mic, nullptr);
  EXPECT_EQ(backend().live_taps(), 1);
  // Only the first link was rejected; the one after the used link was not read.
  const auto shown = lines();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], "pair rejected: missing pair params");
  EXPECT_TRUE(wait_streaming());
  EXPECT_EQ(server_.upgrades(), 1);
  EXPECT_EQ(shell_.tooltip(), "Corvane Helper \xE2\x80\x94 " + kStreaming);
  EXPECT_TRUE(any_session_live());
  for (const auto& line : lines())
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(StartTest, AnotherSessionReplacesTheLiveOneAndTheSameOneIsKept) {
  pair_from_urls(app_, {link_for("meet-a")});
  ASSERT_TRUE(wait_streaming());
  const auto generation_a = ACTIVE->generation;
  diag_.clear();

  pair_from_urls(app_, {link_for("meet-a", "other-token")});
  EXPECT_EQ(lines(), std::vector<std::string>{"re-pair ignored: session meet-a already active"});
  EXPECT_EQ(ACTIVE->generation, generation_a);

  diag_.clear();
  shell_.answer_alerts_with("Switch meeting");
  pair_from_urls(app_, {link_for("meet-b")});
  ASSERT_TRUE(ACTIVE.has_value());
  EXPECT_EQ(ACTIVE->session_id, "meet-b");
  EXPECT_EQ(ACTIVE->generation, generation_a + 1);
  ASSERT_GE(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "asking before switching from session meet-a to session meet-b");
  EXPECT_EQ(lines()[1], "session meet-a stopped");
  EXPECT_EQ(backend().live_taps(), 1);
  // A's connection goes away with its cancelled task; B connects.
  EXPECT_TRUE(wait_for([&] { return server_.upgrades() == 2 && server_.open_connections() == 1; }));
  // A late report from A's watcher finds B and does nothing.
  stop_generation(app_, generation_a);
  EXPECT_TRUE(ACTIVE.has_value());
}

TEST_F(StartTest, SameSessionShowingAnErrorIsStartedAgain) {
  auto status_tx = insert_session("meet-a", Status::error("Pairing rejected"));
  const auto old_generation = ACTIVE->generation;
  pair_from_urls(app_, {link_for("meet-a", "new-token")});
  ASSERT_TRUE(ACTIVE.has_value());
  EXPECT_GT(ACTIVE->generation, old_generation);
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines()[0], "session meet-a stopped");
  EXPECT_TRUE(wait_streaming());
}

// A session whose task has not published its first status yet is running
// for the question; one whose task has ended (Idle or Error) is replaced at
// once, as the re-pair rule says.
TEST_F(StartTest, AStartingSessionIsAskedAboutAnEndedOneIsNot) {
  const auto spawn = [this](std::chrono::milliseconds run_for) {
    return runtime_->spawn([](std::chrono::milliseconds lasts) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(lasts);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }(run_for));
  };
  {
    auto status_tx = insert_session("meet-a", Status::idle());
    ACTIVE->socket_task = spawn(std::chrono::hours(1));
    pair_from_urls(app_, {link_for("meet-b")});
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "asking before switching from session meet-a to session meet-b",
                           "switch to session meet-b declined"}));
    EXPECT_EQ(ACTIVE->session_id, "meet-a");
    stop_session(app_);
  }
  for (const Status& status : {Status::idle(), Status::error("Pairing rejected")}) {
    SCOPED_TRACE(status_label(status));
    auto status_tx = insert_session("meet-a", status);
    ACTIVE->socket_task = spawn(0ms);
    ASSERT_TRUE(wait_for([&] { return ACTIVE->socket_task.finished(); }));
    const auto alerts = shell_.alerts().size();
    diag_.clear();
    pair_from_urls(app_, {link_for("meet-b")});
    EXPECT_EQ(shell_.alerts().size(), alerts);
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines()[0], "session meet-a stopped");
    ASSERT_TRUE(ACTIVE.has_value());
    EXPECT_EQ(ACTIVE->session_id, "meet-b");
    stop_session(app_);
  }
}

TEST_F(StartTest, SessionThatEndsByItselfIsStoppedWithItsFinalStatusShown) {
  struct Case {
    std::function<void(LoopbackMeetingServer&)> end;
    std::string final_item;
    std::string final_notice;  // where no tray shows the status
  };
  const Case cases[] = {
      {[](LoopbackMeetingServer& s) { s.close_all(4000); }, "Idle", "Meeting ended"},
      {[](LoopbackMeetingServer& s) {
         s.refuse_pairing(true);
         s.close_all(1011);
       },
       "Error: Pairing rejected", "Error: Pairing rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_item);
    server_.refuse_pairing(false);
    pair_from_urls(app_, {link_for("meet-a")});
    ASSERT_TRUE(wait_streaming());
    diag_.clear();
    fake_unix_secs += 100;
    c.end(server_);
    ASSERT_TRUE(wait_for([&] { return !ACTIVE.has_value(); }));
    EXPECT_TRUE(wait_for([&] { return shell_.item_text("status") == c.final_item; }));
    ASSERT_FALSE(shell_.notices().empty());
    EXPECT_EQ(shell_.notices().back(), c.final_notice);
    const auto shown = lines();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "session meet-a: gave up");
    EXPECT_EQ(shown.back(), "session meet-a stopped");
    EXPECT_EQ(IDLE_SINCE, static_cast<std::uint64_t>(fake_unix_secs));
    EXPECT_EQ(backend().live_taps(), 0);
  }
}

TEST_F(StartTest, CaptureFailuresLeaveNoSessionAndTakeNoGeneration) {
  pair_from_urls(app_, {link_for("meet-a")});
  ASSERT_TRUE(wait_streaming());
  const auto next_generation = NEXT_GENERATION.load();

  // The tap fails: the previous session is already gone.
  diag_.clear();
  backend().set_status(ScriptedBackend::Call::CreateProcessTap,
                       platform::coreaudio::kAudioHardwareUnspecifiedError);
  shell_.answer_alerts_with("Switch meeting");
  pair_from_urls(app_, {link_for("meet-b")});
  shell_.run_pending();
  auto shown = lines();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[1], "session meet-a stopped");
  EXPECT_TRUE(shown[2].starts_with("start_tap failed: ")) << shown[2];
  EXPECT_EQ(shown[3], "capture failed: Mac app couldn't start audio capture");
  EXPECT_EQ(shell_.item_text("status"), "Error: Mac app couldn't start audio capture");
  EXPECT_FALSE(ACTIVE.has_value());
  EXPECT_EQ(NEXT_GENERATION.load(), next_generation);
  EXPECT_EQ(backend().live_taps(), 0);
  backend().set_status(ScriptedBackend::Call::CreateProcessTap,
                       platform::coreaudio::kAudioHardwareNoError);

  // The microphone fails: no server to open it on.
  diag_.clear();
  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  pair_from_urls(app_, {link_for("meet-c")});
  setenv("PULSE_SERVER", server.c_str(), 1);
  shell_.run_pending();
  shown = lines();
  ASSERT_EQ(shown.size(), 1u);
  const std::string prefix = "Mac app couldn't start microphone capture: ";
  EXPECT_TRUE(shown[0].starts_with("capture failed: " + prefix)) << shown[0];
  EXPECT_EQ(shell_.item_text("status"), "Error: " + shown[0].substr(16));
  EXPECT_FALSE(ACTIVE.has_value());
  EXPECT_EQ(NEXT_GENERATION.load(), next_generation);
  EXPECT_EQ(backend().live_taps(), 0);
  EXPECT_EQ(server_.open_connections(), 0);
}

TEST_F(StartTest, PauseStopsAudioMessagesUntilResume) {
  pair_from_urls(app_, {link_for("meet-a")});
  ASSERT_TRUE(wait_streaming());
  ASSERT_TRUE(wait_for([&] { return server_.audio_messages() >= 2; }));

  shell_.choose("pause");
  shell_.run_pending();
  EXPECT_EQ(shell_.item_text("pause"), "Resume");
  EXPECT_EQ(shell_.item_text("status"), kStreaming);
  // Frames already queued may still arrive; after that nothing comes.
  shell_.run_until([] { return false; }, 1500ms);
  const int while_paused = server_.audio_messages();
  shell_.run_until([] { return false; }, 1500ms);
  EXPECT_EQ(server_.audio_messages(), while_paused);

  shell_.choose("pause");
  EXPECT_TRUE(wait_for([&] { return server_.audio_messages() >= while_paused + 2; }));

  // A link that arrives with no live session starts unpaused, even after a
  // paused session.
  shell_.choose("pause");
  shell_.run_pending();
  EXPECT_EQ(shell_.item_text("pause"), "Resume");
  stop_session(app_);
  pair_from_urls(app_, {link_for("meet-b")});
  shell_.run_pending();
  EXPECT_EQ(shell_.item_text("pause"), "Pause");
  EXPECT_FALSE(ACTIVE->paused->load());
}

// A web page must not undo the user's Pause: a switch the user agreed to
// keeps it, and the tray says so from the first status of the new session.
TEST_F(StartTest, ConsentedSwitchKeepsTheUsersPause) {
  pair_from_urls(app_, {link_for("meet-a")});
  ASSERT_TRUE(wait_streaming());
  shell_.choose("pause");
  shell_.run_pending();
  diag_.clear();
  shell_.answer_alerts_with("Switch meeting");
  pair_from_urls(app_, {link_for("meet-b")});
  ASSERT_TRUE(ACTIVE.has_value());
  EXPECT_EQ(ACTIVE->session_id, "meet-b");
  EXPECT_TRUE(ACTIVE->paused->load());
  const std::string paused_tooltip = "Paused \xE2\x80\x94 the meeting clock keeps running.";
  EXPECT_TRUE(wait_for([&] {
    return shell_.item_text("status") == kStreaming && shell_.tooltip() == paused_tooltip &&
           shell_.item_text("pause") == "Resume" && server_.upgrades() == 2;
  }));
  // Only the user's Resume turns audio back on.
  const int before_resume = server_.audio_messages();
  shell_.choose("pause");
  shell_.run_pending();
  EXPECT_FALSE(ACTIVE->paused->load());
  EXPECT_EQ(shell_.item_text("pause"), "Pause");
  EXPECT_TRUE(wait_for([&] { return server_.audio_messages() >= before_resume + 2; }));
}

TEST_F(StartTest, AudioQueueFailureIsReportedAndLeavesNoSession) {
  const auto next_generation = NEXT_GENERATION.load();
  // The route listeners go in once per process, at the first start: put
  // them in before the descriptors run out, so that the start below meets
  // the full table at the queue's eventfd only. (The first call through the
  // hardware backend's interface is also the first type check of that object
  // under UndefinedBehaviorSanitizer, whose probe needs a pipe and, with no
  // descriptor free, reports a valid object as having an invalid vptr.)
  capture::routes::install_route_listeners();
  {
    vrn::test::DescriptorExhaustion exhausted;
    pair_from_urls(app_, {link_for("meet-a")});
  }
  shell_.run_pending();
  const std::string text =
      "Mac app couldn't start audio capture: audio queue: eventfd failed: Too many open files";
  EXPECT_EQ(lines(), std::vector<std::string>{"capture failed: " + text});
  EXPECT_EQ(shell_.item_text("status"), "Error: " + text);
  EXPECT_FALSE(ACTIVE.has_value());
  EXPECT_EQ(NEXT_GENERATION.load(), next_generation);
  // With descriptors back, the next link starts.
  pair_from_urls(app_, {link_for("meet-a")});
  EXPECT_TRUE(wait_streaming());
}

TEST_F(StartTest, RouteChangeRebuildsCaptureOnce) {
  pair_from_urls(app_, {link_for("meet-a")});
  ASSERT_TRUE(wait_streaming());
  const auto listeners =
      backend().listener_count(platform::coreaudio::kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(listeners, 1);
  diag_.clear();

  // Two notifications before one tick: one rebuild.
  backend().notify(platform::coreaudio::kAudioHardwarePropertyDefaultOutputDevice);
  backend().notify(platform::coreaudio::kAudioHardwarePropertyDefaultInputDevice);
  ACTIVE->rebuild_failures = 2;
  const auto resets = runtime::RESETS.load();
  idle_tick(app_);
  idle_tick(app_);
  EXPECT_EQ(without_loss_lines(lines()), std::vector<std::string>{"route change: capture rebuilt"});
  EXPECT_EQ(runtime::ROUTE_REBUILDS.load(), 1u);
  EXPECT_EQ(runtime::RESETS.load(), resets);
  EXPECT_EQ(ACTIVE->rebuild_failures, 0);
  EXPECT_EQ(backend().live_taps(), 1);
  EXPECT_EQ(server_.upgrades(), 1);  // the socket stays

  // A later session start installs no second set of listeners.
  shell_.answer_alerts_with("Switch meeting");
  pair_from_urls(app_, {link_for("meet-b")});
  EXPECT_EQ(
      backend().listener_count(platform::coreaudio::kAudioHardwarePropertyDefaultOutputDevice),
      listeners);
}

// A change of one device replaces only that device's capture: the other
// stream keeps running, so its channel loses nothing. A failed attempt is
// retried for the same device.
TEST_F(StartTest, RouteChangeReplacesOnlyTheChangedDevicesCapture) {
  pair_from_urls(app_, {link_for("meet-a")});
  ASSERT_TRUE(wait_streaming());
  using platform::coreaudio::kAudioHardwarePropertyDefaultInputDevice;
  using platform::coreaudio::kAudioHardwarePropertyDefaultOutputDevice;
  struct Case {
    platform::coreaudio::AudioObjectPropertySelector changed;
    bool tap_replaced, mic_replaced;
  };
  for (const Case& c : {Case{kAudioHardwarePropertyDefaultOutputDevice, true, false},
                        Case{kAudioHardwarePropertyDefaultInputDevice, false, true}}) {
    SCOPED_TRACE(c.changed);
    const auto* tap = &ACTIVE->tap->ctx();
    const auto mic = ACTIVE->mic;
    const auto rebuilds = runtime::ROUTE_REBUILDS.load();
    backend().notify(c.changed);
    idle_tick(app_);
    EXPECT_EQ(runtime::ROUTE_REBUILDS.load(), rebuilds + 1);
    EXPECT_EQ(&ACTIVE->tap->ctx() != tap, c.tap_replaced);
    EXPECT_EQ(ACTIVE->mic != mic, c.mic_replaced);
    EXPECT_EQ(backend().live_taps(), 1);
  }

  // The tap fails to start: the microphone is not touched, and the next
  // tick tries the tap again.
  const auto mic = ACTIVE->mic;
  backend().set_status(ScriptedBackend::Call::CreateProcessTap,
                       platform::coreaudio::kAudioHardwareUnspecifiedError);
  backend().notify(kAudioHardwarePropertyDefaultOutputDevice);
  idle_tick(app_);
  EXPECT_EQ(ACTIVE->rebuild_failures, 1);
  EXPECT_EQ(ACTIVE->mic, mic);
  EXPECT_EQ(runtime::take_route_change(), runtime::kOutputRoute);
}

TEST_F(StartTest, ThreeFailedRebuildsInARowStopTheSession) {
  pair_from_urls(app_, {link_for("meet-a")});
  ASSERT_TRUE(wait_streaming());
  diag_.clear();
  backend().set_status(ScriptedBackend::Call::CreateProcessTap,
                       platform::coreaudio::kAudioHardwareUnspecifiedError);
  runtime::ROUTE_CHANGED.store(true);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    idle_tick(app_);
    ASSERT_TRUE(ACTIVE.has_value());
    EXPECT_EQ(ACTIVE->rebuild_failures, attempt);
    EXPECT_TRUE(runtime::ROUTE_CHANGED.load());  // retried at the next tick
    EXPECT_EQ(backend().live_taps(), 1);         // the old tap keeps running
  }
  EXPECT_TRUE(lines().empty());
  idle_tick(app_);
  shell_.run_pending();
  EXPECT_FALSE(ACTIVE.has_value());
  const std::string text = "Mac app lost audio capture after a device change";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "route change: rebuild failed 3x \xE2\x80\x94 stopping session",
                         "capture failed: " + text, "session meet-a stopped"}));
  EXPECT_EQ(shell_.item_text("status"), "Error: " + text);
  EXPECT_EQ(backend().live_taps(), 0);
  EXPECT_EQ(runtime::ROUTE_REBUILDS.load(), 0u);
}

TEST_F(StartTest, TwoFailuresThenASuccessKeepTheSession) {
  pair_from_urls(app_, {link_for("meet-a")});
  ASSERT_TRUE(wait_streaming());
  const auto generation = ACTIVE->generation;
  diag_.clear();
  backend().set_status(ScriptedBackend::Call::CreateProcessTap,
                       platform::coreaudio::kAudioHardwareUnspecifiedError);
  runtime::ROUTE_CHANGED.store(true);
  idle_tick(app_);
  idle_tick(app_);
  backend().set_status(ScriptedBackend::Call::CreateProcessTap,
                       platform::coreaudio::kAudioHardwareNoError);
  idle_tick(app_);
  ASSERT_TRUE(ACTIVE.has_value());
  EXPECT_EQ(ACTIVE->generation, generation);
  EXPECT_EQ(ACTIVE->rebuild_failures, 0);
  EXPECT_EQ(without_loss_lines(lines()), std::vector<std::string>{"route change: capture rebuilt"});
}

}  // namespace
}  // namespace vrn::conductor::test
