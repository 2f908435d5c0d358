/*
 * Plays tray menu choices through the test shell and checks the effect on the session, the tray
 * texts, the programs started and the exit requests. shell_.choose passes an item id to the
 * handler that the fixture gave to build_tray, which calls handle_menu_event. Tray text changes
 * are queued, so the tests call run_pending before reading them. The shell records started
 * programs and exits without carrying them out, and these lists grow during a test.
 */
#include "conductor/menu.hpp"

#include "common/identity.hpp"
#include "conductor_fixture.hpp"
#include "protocol/service_hosts.hpp"

namespace vrn::conductor::test {
namespace {

using ws::Status;
const std::string kPaused = "Paused \xE2\x80\x94 the meeting clock keeps running.";

using MenuTest = ConductorTest;

// The pause item must not change its label when there is no session whose flag it could flip.
TEST_F(MenuTest, PauseWithoutASessionDoesNothing) {
  shell_.choose("pause");
  shell_.run_pending();
  EXPECT_EQ(shell_.item_text("pause"), "Pause");
  EXPECT_EQ(shell_.tooltip(), "Corvane Helper \xE2\x80\x94 Idle");
}

TEST_F(MenuTest, PauseAndResumeFlipTheFlagItemAndTooltip) {
  auto status_tx = insert_session("s1", Status::streaming());
  // Shares ownership of the flag, so it can still be read after stop_session has emptied ACTIVE.
  const auto paused = ACTIVE->paused;
  struct Step {
    bool paused;
    std::string pause_item, tooltip;
  };
  const Step steps[] = {
      {true, "Resume", kPaused},
      {false, "Pause", "Corvane Helper \xE2\x80\x94 Streaming \xE2\x97\x8F"},
      {true, "Resume", kPaused},
  };
  for (const auto& step : steps) {
    shell_.choose("pause");
    shell_.run_pending();
    EXPECT_EQ(paused->load(), step.paused);
    EXPECT_EQ(shell_.item_text("pause"), step.pause_item);
    EXPECT_EQ(shell_.tooltip(), step.tooltip);
    // Pausing changes the pause item and the tooltip only; the status item goes on showing the
    // state of the connection.
    EXPECT_EQ(shell_.item_text("status"), "Streaming \xE2\x97\x8F");
  }
  // A status shown while paused keeps the paused tooltip.
  set_status(app_, Status::error("Bad pairing link"));
  shell_.run_pending();
  EXPECT_EQ(shell_.item_text("status"), "Error: Bad pairing link");
  EXPECT_EQ(shell_.tooltip(), kPaused);

  // After the paused session ends, the tray keeps "Resume" and the paused
  // tooltip, and Pause does nothing.
  stop_session(app_);
  shell_.choose("pause");
  shell_.run_pending();
  EXPECT_EQ(shell_.item_text("pause"), "Resume");
  EXPECT_EQ(shell_.tooltip(), kPaused);
  EXPECT_TRUE(paused->load());
}

TEST_F(MenuTest, QuitStopsTheSessionThenExits) {
  shell_.choose("quit");
  // With no session there is nothing to stop, so quitting logs no line but still asks to exit.
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(shell_.exit_requests(), std::vector<int>{0});

  auto status_tx = insert_session("meet-7", Status::streaming());
  shell_.choose("quit");
  EXPECT_FALSE(ACTIVE.has_value());
  EXPECT_EQ(lines(), std::vector<std::string>{"session meet-7 stopped"});
  // The second 0 joins the one from the quit without a session.
  EXPECT_EQ(shell_.exit_requests(), (std::vector<int>{0, 0}));
}

TEST_F(MenuTest, OpenItemsStartTheirProgramAndOtherIdsDoNothing) {
  using Started = platform::shell::TestShell::Started;
  shell_.choose("dashboard");
  ASSERT_EQ(shell_.started().size(), 1u);
  EXPECT_EQ(
      shell_.started()[0],
      (Started{"xdg-open", {"https://" + std::string(identity::service_domain()) + "/dashboard"}}));

  // Settings: the first sound-settings program installed, or nothing.
  struct Case {
    std::set<std::string> installed;
    std::optional<Started> expected;
  };
  // The order of preference shows in the second row: with both installed, pavucontrol wins over
  // gnome-control-center. Programs start by full path, and the last two need an argument to open
  // their sound page.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"gnome-control-center", "pavucontrol"}, Started{"/usr/bin/pavucontrol", {}}},
      {{"gnome-control-center"}, Started{"/usr/bin/gnome-control-center", {"sound"}}},
      {{"kcmshell5"}, Started{"/usr/bin/kcmshell5", {"kcm_pulseaudio"}}},
  };
  for (const auto& c : cases) {
    shell_.set_installed(c.installed);
    const auto before = shell_.started().size();
    shell_.choose("settings");
    if (c.expected) {
      ASSERT_EQ(shell_.started().size(), before + 1);
      EXPECT_EQ(shell_.started().back(), *c.expected);
    } else {
      EXPECT_EQ(shell_.started().size(), before);
    }
  }

  // A live session is in place so that an id wrongly taken for quit or pause would leave a visible
  // trace.
  auto status_tx = insert_session("s1", Status::streaming());
  const auto started = shell_.started().size();
  // Ids must match exactly: a capital letter, a trailing space or an extra digit makes an id
  // unknown.
  for (const char* id : {"status", "", "Quit", "quit ", "pause2", "main"})
    shell_.choose(id);
  shell_.run_pending();
  EXPECT_EQ(shell_.started().size(), started);
  EXPECT_TRUE(shell_.exit_requests().empty());
  EXPECT_TRUE(ACTIVE.has_value());
  EXPECT_FALSE(ACTIVE->paused->load());
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace vrn::conductor::test
