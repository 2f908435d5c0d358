/*
 * Checks how a status becomes text, how that text reaches the tray's label, tooltip and notices,
 * and what the tray is built from. The tests with a shell make their own TestShell, Runtime and
 * App; build_tray fills app.tray, and apply_status then posts its changes, which take effect when
 * run_pending turns the shell's loop. Without a tray apply_status posts nothing.
 */
#include "conductor/status_display.hpp"

#include <gtest/gtest.h>

#include "conductor/app.hpp"
#include "conductor/tray.hpp"
#include "runtime/runtime.hpp"
#include "support/shell/test_shell.hpp"

namespace vrn::conductor {
namespace {

using platform::shell::TestShell;
using ws::Status;

// The message follows "Error: " unchanged, so an empty one leaves the colon and space at the end.
TEST(StatusLabel, NamesEveryStatus) {
  const std::pair<Status, std::string> cases[] = {
      {Status::idle(), "Idle"},
      {Status::connecting(), "Connecting\xE2\x80\xA6"},
      {Status::streaming(), "Streaming \xE2\x97\x8F"},
      {Status::error("Pairing rejected"), "Error: Pairing rejected"},
      {Status::error(""), "Error: "},
  };
  for (const auto& [status, label] : cases)
    EXPECT_EQ(status_label(status), label);
}

TEST(ApplyStatus, SetsTheFirstItemAndTheTooltip) {
  TestShell shell;
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  ASSERT_TRUE(build_tray(app, [](std::string_view) {}).ok());
  const std::string paused = "Paused \xE2\x80\x94 the meeting clock keeps running.";
  struct Case {
    Status status;
    bool paused;
    std::string item;
    std::string tooltip;
  };
  // One shell serves all rows in turn: the label changes from streaming to connecting while the
  // tooltip holds the pause text, and the last row shows that it goes back to naming the status.
  const Case cases[] = {
      {Status::error("Pairing rejected"), false, "Error: Pairing rejected",
       "Corvane Helper \xE2\x80\x94 Error: Pairing rejected"},
      {Status::streaming(), true, "Streaming \xE2\x97\x8F", paused},
      {Status::connecting(), true, "Connecting\xE2\x80\xA6", paused},
      {Status::idle(), false, "Idle", "Corvane Helper \xE2\x80\x94 Idle"},
  };
  for (const auto& c : cases) {
    apply_status(app, c.status, c.paused);
    shell.run_pending();
    EXPECT_EQ(shell.item_text("status"), c.item);
    EXPECT_EQ(shell.tooltip(), c.tooltip);
    EXPECT_EQ(shell.item_text("pause"), "Pause");  // never touched here
  }
}

// Where no tray exists the status shows in notifications: a streaming or
// failed meeting is worth one, the steps between are not.
TEST(ApplyStatus, StreamingAndErrorsAreNotices) {
  TestShell shell;
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  ASSERT_TRUE(build_tray(app, [](std::string_view) {}).ok());
  EXPECT_EQ(shell.tray().notice_actions, (std::vector<std::string>{"pause", "quit"}));
  // Seven calls here and a paused one below give five notices: four for streaming and one for the
  // error. The two streaming calls in a row give two, so repeats are not merged.
  for (const Status& status :
       {Status::idle(), Status::connecting(), Status::streaming(), Status::connecting(),
        Status::streaming(), Status::streaming(), Status::error("Pairing rejected")}) {
    apply_status(app, status, false);
  }
  apply_status(app, Status::streaming(), true);  // paused: the status is what counts
  shell.run_pending();
  EXPECT_EQ(shell.notices(),
            (std::vector<std::string>{"Streaming \u25cf", "Streaming \u25cf", "Streaming \u25cf",
                                      "Error: Pairing rejected", "Streaming \u25cf"}));
}

TEST(ApplyStatus, WithoutATrayDoesNothing) {
  TestShell shell;
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  apply_status(app, Status::streaming(), false);
  // The return value counts the requests carried out, so 0 means nothing was posted.
  EXPECT_EQ(shell.run_pending(), 0u);
}

TEST(BuildTray, MenuTableIconAndTooltip) {
  TestShell shell;
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  std::vector<std::string> chosen;
  // Stores a copy of the id, since a string_view does not own its characters.
  ASSERT_TRUE(build_tray(app, [&](std::string_view id) { chosen.emplace_back(id); }).ok());

  const auto& layout = shell.tray();
  EXPECT_EQ(layout.id, "main");
  EXPECT_TRUE(layout.icon_is_template);
  ASSERT_GT(layout.icon_png.size(), 8u);
  // A PNG file begins with an eight-byte signature whose first byte is 0x89, followed by the
  // letters PNG; hence the size check and the step of one.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(layout.icon_png.data()) + 1, 3), "PNG");
  EXPECT_EQ(shell.tooltip(), "Corvane Helper \xE2\x80\x94 Idle");

  struct Row {
    std::string id, text;
    bool enabled;
  };
  const std::vector<Row> expected = {
      {"status", "Idle", false},
      {"", "", true},
      {"pause", "Pause", true},
      {"dashboard", "Open dashboard", true},
      {"settings", "Open System Settings", true},
      {"", "", true},
      {"quit", "Quit", true},
  };
  ASSERT_EQ(layout.menu.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(layout.menu[i].id, expected[i].id) << i;
    EXPECT_EQ(layout.menu[i].text, expected[i].text) << i;
    // Rows with an empty id are separators, for which enabled has no meaning and is not compared.
    if (!expected[i].id.empty()) {
      EXPECT_EQ(layout.menu[i].enabled, expected[i].enabled) << i;
    }
  }
  shell.choose("quit");
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  // build_tray leaves these handles in app.tray, so the label can be changed after the menu is
  // built.
  ASSERT_TRUE(app.tray.has_value());
  EXPECT_EQ(app.tray->status_item.id(), "status");
  EXPECT_EQ(app.tray->pause_item.id(), "pause");
  EXPECT_EQ(app.tray->tray.id(), "main");
}

TEST(BuildTray, ASecondTrayIsAnError) {
  TestShell shell;
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  ASSERT_TRUE(build_tray(app, [](std::string_view) {}).ok());
  const auto again = build_tray(app, [](std::string_view) {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "tray: tray already created");
}

}  // namespace
}  // namespace vrn::conductor
