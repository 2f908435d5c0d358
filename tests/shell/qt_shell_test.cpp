/*
 * Drives the Qt shell in-process on the shared offscreen QApplication: tray menu and tooltip,
 * alerts, launch links and URL events, posted steps, detached programs and the exit code. Tray
 * tests build a QtShell, then a Runtime and an App over both, let build_tray fill the menu, and
 * read the result back from the real QMenu. Changes are checked after the event loop has run:
 * settle() for work already queued, process_events_until for work that finishes later. An alert
 * blocks its caller, so its answer is scheduled before it opens.
 */
#include "platform/shell/qt_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QFileOpenEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <thread>

#include "conductor/app.hpp"
#include "conductor/status_display.hpp"
#include "conductor/tray.hpp"
#include "qt_app.hpp"
#include "runtime/runtime.hpp"
#include "support/diag_capture.hpp"

namespace vrn::platform::shell {
namespace {

using conductor::App;
using ws::Status;

struct ShownItem {
  std::string text;
  bool enabled;
  bool separator;
  friend bool operator==(const ShownItem&, const ShownItem&) = default;
};

// Goes through the tray_menu() pointer unchecked, so call it once build_tray has succeeded.
std::vector<ShownItem> shown_menu(const QtShell& shell) {
  std::vector<ShownItem> items;
  for (const QAction* action : shell.tray_menu()->actions()) {
    items.push_back({action->text().toStdString(), action->isEnabled(), action->isSeparator()});
  }
  return items;
}

std::string tooltip(const QtShell& shell) {
  return shell.tooltip().toStdString();
}

class QtShellTest : public ::testing::Test {
 protected:
  // Qt allows one application object per process and widgets need it first, so every test shares
  // the one made on first use.
  void SetUp() override { test::qt_app(); }
  // A single pass that does not wait: it suits only work queued before the call.
  void settle() { QCoreApplication::processEvents(); }
};

TEST_F(QtShellTest, TrayIsBuiltWithTheMenuTableAndIdleTooltip) {
  // Set up before the shell, so that a line written during construction would also show up in the
  // exact comparison below.
  test::DiagCapture diag;
  QtShell shell({});
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  ASSERT_TRUE(conductor::build_tray(app, [](std::string_view) {}).ok());

  // A separator action has empty text and counts as enabled. Order matters beyond this test:
  // others find the status text at index 0 and Pause at index 2.
  const std::vector<ShownItem> expected = {
      {"Idle", false, false},
      {"", true, true},
      {"Pause", true, false},
      {"Open dashboard", true, false},
      {"Open System Settings", true, false},
      {"", true, true},
      {"Quit", true, false},
  };
  EXPECT_EQ(shown_menu(shell), expected);
  EXPECT_EQ(tooltip(shell), "Corvane Helper \u2014 Idle");
  EXPECT_EQ(shell.tray_id().toStdString(), "main");
  EXPECT_FALSE(shell.icon().isNull());
  // A mask icon supplies only a shape, which some platforms recolour to suit their panel.
  EXPECT_TRUE(shell.icon().isMask());
  // The offscreen platform without a session bus can never get a tray or
  // notifications: the helper runs on and says so at once.
  EXPECT_EQ(shell.presence(), QtShell::Presence::Nothing);
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{"no system tray available: running without a tray icon"});
}

TEST_F(QtShellTest, StatusChangesReachTheMenuAndTooltipInRequestOrder) {
  QtShell shell({});
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  ASSERT_TRUE(conductor::build_tray(app, [](std::string_view) {}).ok());

  struct Case {
    Status status;
    bool paused;
    std::string item;
    std::string tooltip;
  };
  // Each row starts from the state the previous one left. Pausing changes the tooltip alone: the
  // third row keeps the streaming item text of the second.
  const Case cases[] = {
      {Status::connecting(), false, "Connecting\u2026", "Corvane Helper \u2014 Connecting\u2026"},
      {Status::streaming(), false, "Streaming \u25cf", "Corvane Helper \u2014 Streaming \u25cf"},
      {Status::streaming(), true, "Streaming \u25cf",
       "Paused \u2014 the meeting clock keeps running."},
      {Status::error("Pairing rejected"), false, "Error: Pairing rejected",
       "Corvane Helper \u2014 Error: Pairing rejected"},
      {Status::idle(), false, "Idle", "Corvane Helper \u2014 Idle"},
  };
  for (const auto& c : cases) {
    conductor::apply_status(app, c.status, c.paused);
    settle();
    EXPECT_EQ(shell.tray_menu()->actions().at(0)->text().toStdString(), c.item);
    EXPECT_EQ(tooltip(shell), c.tooltip);
  }

  // From another thread the requests queue up and the last one wins.
  std::thread worker([&] {
    conductor::apply_status(app, Status::connecting(), false);
    conductor::apply_status(app, Status::streaming(), false);
  });
  // Joining before any event is processed means both requests are already made when settle() runs,
  // so connecting is applied first and streaming replaces it.
  worker.join();
  settle();
  EXPECT_EQ(shell.tray_menu()->actions().at(0)->text().toStdString(), "Streaming \u25cf");
  EXPECT_EQ(tooltip(shell), "Corvane Helper \u2014 Streaming \u25cf");
}

TEST_F(QtShellTest, ChosenItemsReachTheHandlerWithTheirIds) {
  QtShell shell({});
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  std::vector<std::string> chosen;
  ASSERT_TRUE(
      conductor::build_tray(app, [&](std::string_view id) { chosen.emplace_back(id); }).ok());
  // Seven entries are triggered and four ids arrive, in menu order. The handler merely records
  // them, so triggering Quit does not end the test.
  for (QAction* action : shell.tray_menu()->actions())
    action->trigger();
  // The disabled status item and the separators deliver nothing.
  EXPECT_EQ(chosen, (std::vector<std::string>{"pause", "dashboard", "settings", "quit"}));
}

TEST_F(QtShellTest, TextOfAnUnknownItemIsRefused) {
  QtShell shell({});
  // No tray has been built yet, so there is nothing to carry a tooltip and the call reports
  // failure.
  EXPECT_FALSE(shell.set_tooltip("x").ok());
  runtime::Runtime runtime(1);
  App app(shell, runtime);
  ASSERT_TRUE(conductor::build_tray(app, [](std::string_view) {}).ok());
  EXPECT_FALSE(shell.set_item_text("volume", "x").ok());
  EXPECT_TRUE(shell.set_item_text("pause", "Resume").ok());
  settle();
  EXPECT_EQ(shell.tray_menu()->actions().at(2)->text().toStdString(), "Resume");
}

TEST_F(QtShellTest, PostedStepsRunOnTheMainThreadInOrder) {
  QtShell shell({});
  const auto main_thread = std::this_thread::get_id();
  std::vector<int> ran;
  bool all_on_main = true;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      // The index is captured by value because the loop has moved on by the time the step runs.
      // The steps share their results without a lock, which holds only while they all run on the
      // main thread.
      ASSERT_TRUE(shell.post([&, i] {
        all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
        ran.push_back(i);
      }));
    }
  });
  poster.join();
  // Fatal on failure, as the loop below indexes ran up to 49.
  ASSERT_TRUE(test::process_events_until([&] { return ran.size() == 50; }));
  EXPECT_TRUE(all_on_main);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(ran[i], i);
}

// Matches no button text, so the click loop passes over it and the close branch handles it.
const QString kCloseWindow = "<close the window>";

// Answers the next alert by pressing the button with `label` (empty: reject
// it without a button; kCloseWindow: close its window); records what the
// alert showed.
struct AlertAnswerer {
  std::string title, text, default_label;
  std::vector<std::string> buttons;

  // The zero timer fires inside the alert's own event loop, while alert() blocks the test. It
  // captures this, so the answerer must outlive the alert; use a new one each time, as buttons is
  // only appended to. A label that is neither empty, kCloseWindow nor a button's text leaves the
  // alert open and alert() waiting.
  void press_when_shown(const QString& label) {
    QTimer::singleShot(0, [this, label] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible())
          continue;
        // Everything is recorded before a button is pressed, since that ends the dialog.
        title = box->windowTitle().toStdString();
        text = box->text().toStdString();
        default_label = box->defaultButton()->text().toStdString();
        for (QAbstractButton* button : box->buttons())
          buttons.push_back(button->text().toStdString());
        for (QAbstractButton* button : box->buttons()) {
          if (button->text() == label)
            button->click();
        }
        if (label.isEmpty())
          box->reject();
        if (label == kCloseWindow)
          box->close();  // as the window's close button does
        // Leaves without rearming the timer: one answer per call.
        return;
      }
      press_when_shown(label);  // not shown yet
    });
  }
};

TEST_F(QtShellTest, AlertReportsTheChosenButtonLabel) {
  QtShell shell({});
  const AlertContent content{"Corvane Helper", "Corvane Helper is running (idle).\nSecond line.",
                             "Quit now", "Keep running"};
  struct Case {
    QString press;  // empty: closed without a button
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"Quit now", "Quit now"}, {"Keep running", "Keep running"}, {"", std::nullopt}};
  for (const auto& c : cases) {
    AlertAnswerer answerer;
    answerer.press_when_shown(c.press);
    EXPECT_EQ(shell.alert(content), c.answer);
    EXPECT_EQ(answerer.title, content.title);
    EXPECT_EQ(answerer.text, content.text);
    EXPECT_EQ(answerer.default_label, "Quit now");
    EXPECT_EQ(answerer.buttons.size(), 2u);
  }
}

// For a question whose action must not be chosen by a stray keystroke,
// Return presses the other button, and closing still answers with it.
TEST_F(QtShellTest, ReturnCanPressTheOtherButton) {
  QtShell shell({});
  AlertContent content{"Corvane Helper", "Switch?", "Switch meeting", "Keep current meeting"};
  // Moves the default from the first button to the second; in the test above, without this, the
  // default is "Quit now".
  content.return_presses_other = true;
  for (const QString& press : {QString("Keep current meeting"), kCloseWindow}) {
    AlertAnswerer answerer;
    answerer.press_when_shown(press);
    EXPECT_EQ(shell.alert(content), "Keep current meeting");
    EXPECT_EQ(answerer.default_label, "Keep current meeting");
    EXPECT_EQ(answerer.buttons.size(), 2u);
  }
}

TEST_F(QtShellTest, LaunchLinksAreTheVrnArguments) {
  QtShell shell(
      {"--verbose", "vrn://pair?session=a", "https://x", "vrn://pair?session=b", "vrn:/"});
  EXPECT_EQ(shell.launch_links(),
            (std::vector<std::string>{"vrn://pair?session=a", "vrn://pair?session=b"}));
}

TEST_F(QtShellTest, OpenUrlEventsReachTheHandler) {
  QtShell shell({});
  std::vector<std::vector<std::string>> delivered;
  shell.set_open_urls_handler([&](std::vector<std::string> urls) { delivered.push_back(urls); });
  QFileOpenEvent event(QUrl("vrn://pair?session=s1&token=t&host=h"));
  // sendEvent delivers before it returns, so no settle() is needed; one event gives one handler
  // call with one link.
  QCoreApplication::sendEvent(&test::qt_app(), &event);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], std::vector<std::string>{"vrn://pair?session=s1&token=t&host=h"});
}

TEST_F(QtShellTest, StartsProgramsDetached) {
  QtShell shell({});
  const auto sh = shell.find_executable("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_FALSE(shell.find_executable("no-such-program-here").has_value());

  const std::string marker = ::testing::TempDir() + "/started-" + std::to_string(getpid());
  // A leftover file would satisfy the wait below without the program having run.
  std::remove(marker.c_str());
  // With sh -c the first argument after the script becomes $0, so the path is never parsed as
  // shell text. Success means only that the program started, hence the wait for its file.
  ASSERT_TRUE(shell.start_detached(*sh, {"-c", "touch \"$0\"", marker}).ok());
  EXPECT_TRUE(test::process_events_until([&] { return access(marker.c_str(), F_OK) == 0; }));
  std::remove(marker.c_str());
  EXPECT_FALSE(shell.start_detached("/no/such/program", {}).ok());
}

TEST_F(QtShellTest, ExitEndsTheEventLoopWithTheCode) {
  QtShell shell({});
  // Queued rather than called directly, because a Qt exit request made before exec() has no
  // effect.
  shell.post([&] { shell.exit(7); });
  EXPECT_EQ(QCoreApplication::exec(), 7);
}

}  // namespace
}  // namespace vrn::platform::shell
