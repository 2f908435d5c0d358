/*
 * Drives pairing links, the status watcher and the stop functions against a scripted shell, then
 * checks the logged lines, the tray and alert contents and the global slot ACTIVE. Tests fill the
 * slot with insert_session, which returns the sending end of the session's status channel; letting
 * go of that end closes the channel. Tray changes are posted, so they show after run_pending or
 * run_until has turned the shell's loop. A session's generation number tells whether the slot
 * still holds the same session, even when an id is reused.
 */
#include "conductor/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conductor/setup.hpp"
#include "conductor/status_display.hpp"
#include "conductor/switch_consent.hpp"
#include "conductor_fixture.hpp"
#include "protocol/service_hosts.hpp"

namespace vrn::conductor::test {
namespace {

using ws::Status;

std::string link_for(const std::string& session, const std::string& token = "tok") {
  return "vrn://pair?session=" + session + "&token=" + token +
         "&host=" + protocol::allowed_hosts()[0];
}

using SessionTest = ConductorTest;

TEST_F(SessionTest, LiveQueriesFollowTheActiveStatus) {
  EXPECT_FALSE(any_session_live());
  EXPECT_FALSE(is_live_session("a"));
  struct Case {
    Status status;
    bool live;
  };
  const Case cases[] = {{Status::idle(), false},
                        {Status::connecting(), true},
                        {Status::streaming(), true},
                        {Status::error("x"), false}};
  for (const auto& c : cases) {
    auto status_tx = insert_session("a", c.status);
    EXPECT_EQ(any_session_live(), c.live);
    EXPECT_EQ(is_live_session("a"), c.live);
    // Ids are compared exactly, with no case folding or trimming; in the two live cases a looser
    // match would return true here.
    EXPECT_FALSE(is_live_session("A"));
    EXPECT_FALSE(is_live_session("a "));
    ACTIVE.reset();
  }
}

// The first link names the running session, so it is ignored although its token differs, and the
// meet-b link after it is neither logged nor asked about.
TEST_F(SessionTest, RepairOfALiveSessionIsIgnoredWhateverTheToken) {
  for (const Status& status : {Status::streaming(), Status::connecting()}) {
    auto status_tx = insert_session("meet-a", status);
    // The id would look the same after a reconnect, so the copied generation is what proves the
    // session was left in place.
    const auto generation = ACTIVE->generation;
    diag_.clear();
    pair_from_urls(app_, {link_for("meet-a", "another-token"), link_for("meet-b")});
    EXPECT_EQ(lines(), std::vector<std::string>{"re-pair ignored: session meet-a already active"});
    ASSERT_TRUE(ACTIVE.has_value());
    EXPECT_EQ(ACTIVE->generation, generation);
    ACTIVE.reset();
  }
}

// Any web page can open a pairing link: a live meeting moves only when the
// user answers the question with "Switch meeting".
TEST_F(SessionTest, AnotherSessionWhileOneIsLiveAsksAndOnlyAYesSwitches) {
  // Closing the question, pressing the other button and an answer that matches neither button must
  // all count as a no.
  const std::optional<std::string> not_yes[] = {std::nullopt, "Keep current meeting", "Quit"};
  for (const Status& status : {Status::streaming(), Status::connecting()}) {
    for (const auto& answer : not_yes) {
      SCOPED_TRACE(answer.value_or("(closed)"));
      auto status_tx = insert_session("victim", status);
      const auto generation = ACTIVE->generation;
      diag_.clear();
      // Set before pairing because the question is asked and answered inside pair_from_urls; the
      // log is compared without turning the loop.
      shell_.answer_alerts_with(answer);
      pair_from_urls(app_, {link_for("attacker", "attacker-token")});
      EXPECT_EQ(lines(), (std::vector<std::string>{
                             "asking before switching from session victim to session attacker",
                             "switch to session attacker declined"}));
      ASSERT_TRUE(ACTIVE.has_value());
      EXPECT_EQ(ACTIVE->generation, generation);
      EXPECT_EQ(ACTIVE->session_id, "victim");
      ASSERT_FALSE(shell_.alerts().empty());
      const auto& shown = shell_.alerts().back();
      EXPECT_EQ(shown.title, "Corvane Helper");
      EXPECT_NE(shown.text.find("New meeting: attacker on " + protocol::allowed_hosts()[0]),
                std::string::npos)
          << shown.text;
      EXPECT_NE(shown.text.find("Current meeting: victim"), std::string::npos) << shown.text;
      EXPECT_EQ(shown.text.find("attacker-token"), std::string::npos);
      EXPECT_EQ(shown.default_button, "Switch meeting");
      EXPECT_EQ(shown.other_button, "Keep current meeting");
      // Return is tied to the button that keeps the meeting, although switching is the default
      // button, so a stray key press changes nothing.
      EXPECT_TRUE(shown.return_presses_other);
      ACTIVE.reset();
    }
  }
}

// Neither link gets as far as the question: one names the running session, the other has an
// allowed host but ".." as its session, which is rejected before the live session matters.
TEST_F(SessionTest, NoQuestionWithoutALiveSessionOrForTheSameSession) {
  const auto alerts = shell_.alerts().size();
  auto status_tx = insert_session("meet-a", Status::streaming());
  pair_from_urls(app_, {link_for("meet-a", "other-token")});  // re-pair rule: ignored
  pair_from_urls(app_, {"vrn://pair?session=..&token=t&host=" + protocol::allowed_hosts()[0]});
  EXPECT_EQ(shell_.alerts().size(), alerts);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "re-pair ignored: session meet-a already active",
                         "pair rejected: session and token may not be \".\" or \"..\""}));
}

// The event loop turns while the question is open; links that arrive then
// wait for the answer and are judged afterwards, in order, by the rules as
// they stand then.
TEST_F(SessionTest, LinksArrivingWhileTheQuestionIsOpenAreJudgedAfterIt) {
  auto status_tx = insert_session("victim", Status::streaming());
  const auto generation = ACTIVE->generation;
  std::vector<std::string> lines_while_open;
  // One handler per expected question, used in order. The first delivers two more links while its
  // question is open; the second answers the question that the link to third raises later.
  shell_.script_alerts({
      [&](const platform::shell::AlertContent&) -> std::optional<std::string> {
        shell_.open_urls({link_for("victim", "t2")});
        forward_second_start(app_, {{link_for("third")}, "/"});
        // Turns the loop inside the open question so both deliveries arrive now; the copy taken
        // next then shows that neither was judged yet.
        shell_.run_pending();
        lines_while_open = lines();
        return "Keep current meeting";
      },
      [](const platform::shell::AlertContent& question) -> std::optional<std::string> {
        EXPECT_NE(question.text.find("New meeting: third"), std::string::npos);
        return std::nullopt;
      },
  });
  shell_.set_open_urls_handler(
      [this](std::vector<std::string> urls) { pair_from_urls(app_, urls); });
  pair_from_urls(app_, {link_for("attacker")});
  EXPECT_EQ(
      lines_while_open,
      std::vector<std::string>{"asking before switching from session victim to session attacker"});
  // The no leaves victim live, so the waiting link to victim is a plain re-pair, while the one to
  // third needs a question of its own.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "asking before switching from session victim to session attacker",
                         "switch to session attacker declined",
                         "re-pair ignored: session victim already active",
                         "asking before switching from session victim to session third",
                         "switch to session third declined"}));
  ASSERT_TRUE(ACTIVE.has_value());
  EXPECT_EQ(ACTIVE->generation, generation);
}

// The length limit counts bytes and does not split a character: 63 x plus a two-byte accented
// letter makes 65 bytes, a cut at 64 would fall inside the letter, so 63 x and the ellipsis
// remain. A hundred x keep 64. Line breaks turn into visible escapes, while direction and
// zero-width marks are dropped.
TEST(SwitchQuestion, ShowsSessionIdsVisibleEscapedAndShort) {
  const std::string host = protocol::allowed_hosts()[0];
  const std::string long_id(100, 'x');
  const struct {
    std::string next;
    std::string shown;
  } cases[] = {
      {"plain", "plain"},
      {"two\nlines\r", "two\\nlines\\r"},
      {long_id, std::string(64, 'x') + "\u2026"},
      {std::string(63, 'x') + "\u00e9", std::string(63, 'x') + "\u2026"},
      // An override that would draw "standup-team" from other characters,
      // and zero-width characters that hide a difference: gone.
      {"\u202emaet-pudnats", "maet-pudnats"},
      {"standup\u200b-\u2066team\u2069", "standup-team"},
  };
  for (const auto& c : cases) {
    const auto question = switch_question("current", {c.next, "token", host});
    EXPECT_NE(question.text.find("New meeting: " + c.shown + " on " + host + "\n"),
              std::string::npos)
        << question.text;
    EXPECT_EQ(question.text.find('\r'), std::string::npos);
  }
}

TEST_F(SessionTest, OnlyInvalidLinksLeaveTheRunningSessionAlone) {
  auto status_tx = insert_session("meet-a", Status::streaming());
  apply_status(app_, Status::streaming(), false);
  pair_from_urls(app_, {"https://corvane.example/pair",
                        "vrn://pair?session=x&token=t&host=evil.example", "not a url"});
  shell_.run_pending();
  const auto shown = lines();
  ASSERT_EQ(shown.size(), 3u);
  for (const auto& line : shown)
    EXPECT_TRUE(line.starts_with("pair rejected: ")) << line;
  EXPECT_EQ(shown[1], "pair rejected: host not allowed: evil.example");
  EXPECT_TRUE(ACTIVE.has_value());
  EXPECT_EQ(shell_.item_text("status"), "Error: Bad pairing link");
  // The session's next status replaces the error.
  status_tx.publish(Status::connecting());
  // Starts after Connecting was published and still shows it: the watcher takes up the channel's
  // current status as well as later changes.
  auto watcher = spawn_status_watcher(app_, ACTIVE->status_rx, ACTIVE->paused, ACTIVE->generation);
  EXPECT_TRUE(
      shell_.run_until([&] { return shell_.item_text("status") == "Connecting\xE2\x80\xA6"; },
                       std::chrono::seconds(10)));
  watcher.cancel();
}

TEST_F(SessionTest, StopSessionLogsRestartsTheIdleClockAndEmptiesTheSlot) {
  stop_session(app_);  // nothing active: no line, clock untouched
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(IDLE_SINCE, 0u);

  auto status_tx = insert_session("meet-a", Status::streaming());
  // A task that only ends when cancelled stands in for the session's tasks.
  auto endless = [](runtime::Runtime& rt) {
    // The closure is gone once this statement ends while the coroutine runs on, so it captures
    // nothing; the timer lives in the coroutine's own frame.
    return rt.spawn([]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }());
  };
  ACTIVE->socket_task = endless(*runtime_);
  ACTIVE->watcher_task = endless(*runtime_);
  // Copies of the handles, because stop_session empties the slot that holds the originals.
  const auto socket_task = ACTIVE->socket_task;
  const auto watcher_task = ACTIVE->watcher_task;
  fake_unix_secs += 42;
  stop_session(app_);
  EXPECT_EQ(lines(), std::vector<std::string>{"session meet-a stopped"});
  EXPECT_EQ(IDLE_SINCE, static_cast<std::uint64_t>(fake_unix_secs));
  EXPECT_FALSE(ACTIVE.has_value());
  EXPECT_TRUE(shell_.run_until([&] { return socket_task.finished() && watcher_task.finished(); },
                               std::chrono::seconds(10)));
}

TEST_F(SessionTest, WatcherMirrorsStatusesThenStopsItsOwnGenerationOnly) {
  auto status_tx = insert_session("meet-a", Status::idle());
  // Refers into the slot, so it must not be used once the watcher has emptied it near the end of
  // the test.
  auto& session = *ACTIVE;
  session.watcher_task =
      spawn_status_watcher(app_, session.status_rx, session.paused, session.generation);
  status_tx.publish(Status::connecting());
  EXPECT_TRUE(
      shell_.run_until([&] { return shell_.item_text("status") == "Connecting\xE2\x80\xA6"; },
                       std::chrono::seconds(10)));
  // Set before the publish so the watcher finds it when it handles Streaming. The label goes on
  // naming the status; the tooltip alone tells of the pause.
  session.paused->store(true);
  status_tx.publish(Status::streaming());
  // The label and the tooltip are two requests; wait for both.
  EXPECT_TRUE(shell_.run_until(
      [&] {
        return shell_.item_text("status") == "Streaming \xE2\x97\x8F" &&
               shell_.tooltip() == "Paused \xE2\x80\x94 the meeting clock keeps running.";
      },
      std::chrono::seconds(10)));
  session.paused->store(false);

  // The socket task ends: the final status is shown, then the session stops.
  status_tx.publish(Status::error("Pairing rejected"));
  { auto closing = std::move(status_tx); }
  // The sender was destroyed with the block above, which closes the channel. The watcher posts the
  // last status before the stop, so the error texts can be read without another wait.
  EXPECT_TRUE(shell_.run_until([&] { return !ACTIVE.has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(shell_.item_text("status"), "Error: Pairing rejected");
  EXPECT_EQ(shell_.tooltip(), "Corvane Helper \xE2\x80\x94 Error: Pairing rejected");
  EXPECT_EQ(lines(), std::vector<std::string>{"session meet-a stopped"});
}

TEST_F(SessionTest, LateStopOfAnOldGenerationLeavesTheNewSession) {
  auto old_tx = insert_session("meet-a", Status::streaming());
  const auto old_generation = ACTIVE->generation;
  // Resets the slot directly, as stop_session would log a line and spoil the check for an empty
  // log below.
  ACTIVE.reset();
  auto new_tx = insert_session("meet-b", Status::connecting());
  EXPECT_GT(ACTIVE->generation, old_generation);
  stop_generation(app_, old_generation);
  EXPECT_TRUE(ACTIVE.has_value());
  EXPECT_TRUE(lines().empty());
  stop_generation(app_, ACTIVE->generation);
  EXPECT_FALSE(ACTIVE.has_value());
  EXPECT_EQ(lines(), std::vector<std::string>{"session meet-b stopped"});
  stop_generation(app_, old_generation);  // empty slot: nothing
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(SessionTest, CancelledWatcherPostsNothing) {
  auto status_tx = insert_session("meet-a", Status::streaming());
  auto watcher = spawn_status_watcher(app_, ACTIVE->status_rx, ACTIVE->paused, ACTIVE->generation);
  ASSERT_TRUE(
      shell_.run_until([&] { return shell_.item_text("status") == "Streaming \xE2\x97\x8F"; },
                       std::chrono::seconds(10)));
  watcher.cancel();
  // The watcher must have ended before the channel closes below; otherwise it could still see the
  // close and ask for a stop.
  ASSERT_TRUE(shell_.run_until([&] { return watcher.finished(); }, std::chrono::seconds(10)));
  { auto closing = std::move(status_tx); }
  shell_.run_pending();
  EXPECT_TRUE(ACTIVE.has_value());
  EXPECT_TRUE(lines().empty());
}

// A start without any vrn argument is the user opening the helper again
// (from the application list): the running helper shows its dialog.
TEST_F(SessionTest, SecondStartForwardsOnlyItsFirstVrnArgumentAndReopensWithoutOne) {
  auto status_tx = insert_session("meet-a", Status::streaming());
  const std::string ignored = "re-pair ignored: session meet-a already active";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> expected_lines;
    bool reopens;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"--flag", "/tmp"}, {}, true},
      {{"VRN://pair?session=meet-a&token=t&host=corvane.example"}, {}, true},
      {{link_for("meet-a")}, {ignored}, false},
      {{"https://x", "vrn:/", link_for("meet-a")}, {ignored}, false},
      {{"vrn://a b", link_for("meet-a")},
       {},
       false},  // first one does not parse; no later one tried
      {{"vrn://", link_for("meet-a")}, {"pair rejected: not a vrn://pair link"}, false},
  };
  shell_.answer_alerts_with("Keep running");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
    diag_.clear();
    const auto alerts = shell_.alerts().size();
    forward_second_start(app_, {c.arguments, "/somewhere"});
    shell_.run_pending();
    EXPECT_EQ(lines(), c.expected_lines);
    ASSERT_EQ(shell_.alerts().size(), alerts + (c.reopens ? 1 : 0));
    if (c.reopens) {
      EXPECT_EQ(shell_.alerts().back().text,
                "Corvane Helper is capturing a live meeting.\nQuitting stops your captions.");
    }
    EXPECT_TRUE(ACTIVE.has_value());
  }
}

}  // namespace
}  // namespace vrn::conductor::test
