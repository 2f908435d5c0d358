/*
 * Drives the idle countdown and the reopen dialog on a fake clock, with no real waiting except in
 * the tick loop test. touch_idle stores the current second in IDLE_SINCE, and idle_tick compares
 * it with the clock and the limit from the environment, then asks the shell to exit if no session
 * is in ACTIVE. The test shell only records exit requests, so a test can go on after a quit and
 * count them. ACTIVE, IDLE_SINCE, the fake clock and the environment variable are global, so they
 * are reset between tests.
 */
#include "conductor/idle.hpp"

#include <cstdlib>

#include "conductor_fixture.hpp"
#include "runtime/capture_counters.hpp"

namespace vrn::conductor::test {
namespace {

using ws::Status;

// The escapes are the UTF-8 bytes of an em dash; the logged line must match them exactly.
const std::string kIdleLine900 =
    "idle 900s with no meeting \xE2\x80\x94 quitting (next pairing relaunches)";

class IdleTest : public ConductorTest {
 protected:
  // Clears the variable so that a value set in the shell running the tests cannot replace the
  // default of 900 s.
  void SetUp() override {
    ConductorTest::SetUp();
    unsetenv("VRN_IDLE_QUIT_SECS");
  }
  void TearDown() override {
    unsetenv("VRN_IDLE_QUIT_SECS");
    ConductorTest::TearDown();
  }
  // Advances the fake clock by `secs` and runs one tick.
  void tick_after(std::int64_t secs) {
    // The clock must move before the tick, which reads it. A negative value turns it back.
    fake_unix_secs += secs;
    idle_tick(app_);
  }
};

TEST_F(IdleTest, QuitsAtTheFirstTickPastTheLimitSinceSetup) {
  touch_idle(app_);  // setup
  tick_after(898);
  EXPECT_TRUE(shell_.exit_requests().empty());
  tick_after(1);
  EXPECT_TRUE(shell_.exit_requests().empty());
  // The idle time goes 898, 899, 901, so exactly 900 is not tried here; the table of limits below
  // covers equality with 60 s against a limit of 60.
  tick_after(2);  // 901 s
  EXPECT_EQ(shell_.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(lines(), std::vector<std::string>{kIdleLine900});
}

// SetUp leaves IDLE_SINCE at 0, which means that the countdown has not started. Even a limit of 0
// s and 10,000 s on the clock must not quit then.
TEST_F(IdleTest, NeverQuitsBeforeTheClockIsStarted) {
  setenv("VRN_IDLE_QUIT_SECS", "0", 1);
  tick_after(10'000);
  EXPECT_TRUE(shell_.exit_requests().empty());
}

TEST_F(IdleTest, LimitComesFromTheEnvironmentAtEveryTick) {
  struct Case {
    const char* value;
    std::int64_t idle_secs;
    bool quits;
    std::string limit;
  };
  // Rejected text falls back to 900, so abc stays at 899 s and a value of 60 with a leading space
  // quits at 900. The logged limit is the parsed number, not the text: +60 and 060 both show as
  // 60.
  const Case cases[] = {
      {"60", 59, false, ""},     {"60", 60, true, "60"},    {"+60", 60, true, "60"},
      {"060", 61, true, "60"},   {"0", 0, true, "0"},       {"abc", 899, false, ""},
      {" 60", 900, true, "900"}, {"1e3", 900, true, "900"}, {"-5", 899, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("VRN_IDLE_QUIT_SECS", c.value, 1);
    touch_idle(app_);
    // Exit requests pile up over the rows, so each row checks the increase and not the total.
    const auto exits = shell_.exit_requests().size();
    diag_.clear();
    tick_after(c.idle_secs);
    EXPECT_EQ(shell_.exit_requests().size(), exits + (c.quits ? 1 : 0));
    if (c.quits) {
      EXPECT_EQ(lines(), std::vector<std::string>{"idle " + c.limit +
                                                  "s with no meeting \xE2\x80\x94 quitting "
                                                  "(next pairing relaunches)"});
    } else {
      EXPECT_TRUE(lines().empty());
    }
  }
}

// With a limit of 0 only the session can hold the quit back. One that shows an error or is idle
// counts as much as a streaming one.
TEST_F(IdleTest, AnySessionInActiveBlocksTheQuit) {
  setenv("VRN_IDLE_QUIT_SECS", "0", 1);
  touch_idle(app_);
  for (const Status& status :
       {Status::error("Pairing rejected"), Status::idle(), Status::streaming()}) {
    auto status_tx = insert_session("s1", status);
    tick_after(100'000);
    EXPECT_TRUE(shell_.exit_requests().empty());
    // Empties ACTIVE directly, because stop_session would also restart the idle clock.
    ACTIVE.reset();
  }
}

TEST_F(IdleTest, CountdownRestartsWhenASessionStops) {
  touch_idle(app_);
  tick_after(600);
  auto status_tx = insert_session("s1", Status::streaming());
  // By now 1800 s have passed since the touch, twice the limit, and only the session prevents a
  // quit.
  tick_after(1200);
  stop_session(app_);  // restarts the clock at this moment
  tick_after(899);
  EXPECT_TRUE(shell_.exit_requests().empty());
  tick_after(1);
  EXPECT_EQ(shell_.exit_requests(), std::vector<int>{0});
}

TEST_F(IdleTest, ClockGoingBackwardsCountsAsNoIdleTime) {
  setenv("VRN_IDLE_QUIT_SECS", "5", 1);
  touch_idle(app_);
  // The clock is now 3600 s behind IDLE_SINCE. A plain unsigned subtraction would wrap to a huge
  // idle time and quit at once.
  tick_after(-3600);
  EXPECT_TRUE(shell_.exit_requests().empty());
  // A time before the epoch is stored as 0, the same value as a countdown never started, so even
  // 1,000,000 s later a limit of 5 does not quit.
  fake_unix_secs = -100;  // before the epoch
  touch_idle(app_);
  EXPECT_EQ(IDLE_SINCE, 0u);
  tick_after(1'000'000);
  EXPECT_TRUE(shell_.exit_requests().empty());
}

TEST_F(IdleTest, RouteChangeWithoutASessionIsConsumed) {
  // The tick must clear this flag even with no session, or an old change could trigger a rebuild
  // in a later one.
  runtime::ROUTE_CHANGED.store(true);
  idle_tick(app_);
  EXPECT_FALSE(runtime::ROUTE_CHANGED.load());
  EXPECT_TRUE(lines().empty());
}

TEST_F(IdleTest, TickLoopPostsTicks) {
  setenv("VRN_IDLE_QUIT_SECS", "0", 1);
  touch_idle(app_);
  auto task = runtime_->spawn(tick_loop(app_, std::chrono::milliseconds(10)));
  // The fake clock stands still, so the idle time is 0 s, which already meets the limit of 0, and
  // each tick asks to exit. Two requests show that the loop repeats.
  EXPECT_TRUE(shell_.run_until([&] { return shell_.exit_requests().size() >= 2; },
                               std::chrono::seconds(10)));
  task.cancel();
}

// An empty answer means that no button was chosen. quit_label is the button the dialog must offer
// for the status, and only an answer equal to it quits.
struct ReopenCase {
  Status status;
  std::optional<std::string> answer;
  std::string text, quit_label;
  bool quits;
};

TEST_F(IdleTest, ReopenDialogTextsButtonsAndAnswers) {
  const std::string idle_text =
      "Corvane Helper is running (idle).\nIt quits itself after 15 minutes without a meeting.";
  const std::string live_text =
      "Corvane Helper is capturing a live meeting.\nQuitting stops your captions.";
  setenv("VRN_IDLE_QUIT_SECS", "60", 1);  // the dialog still says 15 minutes
  const ReopenCase cases[] = {
      {Status::streaming(), "Quit", live_text, "Quit", true},
      {Status::connecting(), "Keep running", live_text, "Quit", false},
      {Status::streaming(), std::nullopt, live_text, "Quit", false},
      {Status::error("Pairing rejected"), "Quit now", idle_text, "Quit now", true},
      {Status::idle(), "Keep running", idle_text, "Quit now", false},
      // An answer that is not the quit label shown keeps the helper running.
      {Status::streaming(), "Quit now", live_text, "Quit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.answer.value_or("(none)"));
    auto status_tx = insert_session("meet-1", c.status);
    // An old value, so that the rows that keep running can show that the countdown was moved to
    // the present.
    IDLE_SINCE = 1;
    diag_.clear();
    const auto exits = shell_.exit_requests().size();
    // The answer has to be set first, since the dialog is shown and answered inside on_reopen.
    shell_.answer_alerts_with(c.answer);
    on_reopen(app_);
    const auto& alert = shell_.alerts().back();
    EXPECT_EQ(alert.title, "Corvane Helper");
    EXPECT_EQ(alert.text, c.text);
    EXPECT_EQ(alert.default_button, c.quit_label);
    EXPECT_EQ(alert.other_button, "Keep running");
    if (c.quits) {
      EXPECT_EQ(lines(), std::vector<std::string>{"session meet-1 stopped"});
      EXPECT_EQ(shell_.exit_requests().size(), exits + 1);
      EXPECT_FALSE(ACTIVE.has_value());
    } else {
      EXPECT_TRUE(lines().empty());
      EXPECT_EQ(shell_.exit_requests().size(), exits);
      EXPECT_TRUE(ACTIVE.has_value());
      EXPECT_EQ(IDLE_SINCE, static_cast<std::uint64_t>(fake_unix_secs));  // clock restarted
    }
    ACTIVE.reset();
  }
  // With no session at all: the idle text; keeping it running restarts the
  // countdown from now.
  shell_.answer_alerts_with("Keep running");
  // Moves the clock away from the second the earlier rows stored, so the check below sees a new
  // restart. With the limit at 60, 59 s more do not quit and 60 do.
  fake_unix_secs += 500;
  on_reopen(app_);
  EXPECT_EQ(shell_.alerts().back().text, idle_text);
  EXPECT_EQ(IDLE_SINCE, static_cast<std::uint64_t>(fake_unix_secs));
  const auto exits = shell_.exit_requests().size();
  tick_after(59);
  EXPECT_EQ(shell_.exit_requests().size(), exits);
  tick_after(1);
  EXPECT_EQ(shell_.exit_requests().size(), exits + 1);
}

// Opening the helper again while its dialog is open (the dialog's modal loop
// runs queued steps) leaves that one dialog to answer; once it is answered,
// the next opening shows the dialog again.
TEST_F(IdleTest, ReopenWhileTheDialogIsOpenShowsNoSecondDialog) {
  // This callback runs while the outer on_reopen waits for its answer, so both inner calls arrive
  // with the dialog open and must return without an alert.
  shell_.script_alerts({[&](const platform::shell::AlertContent&) -> std::optional<std::string> {
    on_reopen(app_);
    on_reopen(app_);
    return "Keep running";
  }});
  on_reopen(app_);
  EXPECT_EQ(shell_.alerts().size(), 1u);
  EXPECT_TRUE(shell_.exit_requests().empty());

  shell_.answer_alerts_with("Quit now");
  on_reopen(app_);
  EXPECT_EQ(shell_.alerts().size(), 2u);
  EXPECT_EQ(shell_.exit_requests(), std::vector<int>{0});
}

}  // namespace
}  // namespace vrn::conductor::test
