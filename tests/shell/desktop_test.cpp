// The helper on the desktops people use, checked as a user would see it: a
// private session bus with a real StatusNotifierWatcher and a host (what a
// panel does), the real helper binary, and its icon, tooltip and menu read
// back over D-Bus as a panel reads them. Where no tray exists, a real
// notification daemon (dunst) shows the status. The XEmbed tray on X11 is
// tray_x11_test.sh.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QFileInfo>
#include <QLibraryInfo>

#include "conductor/app.hpp"
#include "conductor/status_display.hpp"
#include "conductor/tray.hpp"
#include "helper_process.hpp"
#include "platform/shell/dbus_tray_types.hpp"
#include "platform/shell/qt_shell.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_rig.hpp"
#include "support/diag_capture.hpp"

namespace vrn::test {
namespace {

// GCC 12's ThreadSanitizer runtime fails its own check (sanitizer_mutex.h)
// while it reports an access on the Qt D-Bus connection's thread, now and
// then, and takes the process down: these tests run the real D-Bus stack in
// both processes, so they run in the other builds only.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "the TSan runtime crashes in reports on QtDBus's thread"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

using platform::shell::QtShell;
using ws::Status;

const std::string kPausedTooltip = "Paused \u2014 the meeting clock keeps running.";

std::string rig_dir(const char* what) {
  return "/tmp/vrn-" + std::string(what) + "-" + std::to_string(getpid());  // short: sockets
}

std::vector<PanelMenuItem> menu_reading(const std::string& status, const std::string& pause) {
  return {{0, status, false, false},
          {0, "", true, true},
          {0, pause, true, false},
          {0, "Open dashboard", true, false},
          {0, "Open System Settings", true, false},
          {0, "", true, true},
          {0, "Quit", true, false}};
}

std::string describe(const std::vector<PanelMenuItem>& items) {
  std::string text;
  for (const auto& item : items)
    text += (item.separator ? "---" : item.label + (item.enabled ? "" : " (disabled)")) + "; ";
  return text;
}

enum class TrayStart { BeforeHelper, AfterHelper, RestartedWhileRunning };

struct DesktopCase {
  const char* name;
  TrayStart tray;
  bool wayland;
};

// Printed as its name, so the test names stay the same from run to run.
void PrintTo(const DesktopCase& c, std::ostream* out) {
  *out << c.name;
}

const DesktopCase kDesktopCases[] = {
    {"HostBeforeStart", TrayStart::BeforeHelper, false},
    {"WatcherAndHost3sAfterStart", TrayStart::AfterHelper, false},
    {"WatcherAndHostRestartedWhileRunning", TrayStart::RestartedWhileRunning, false},
    {"WaylandWithAHost", TrayStart::BeforeHelper, true},
};

class StatusNotifierDesktopTest : public HelperProcessTest,
                                  public ::testing::WithParamInterface<DesktopCase> {
 protected:
  void SetUp() override {
    SKIP_UNDER_TSAN();
    HelperProcessTest::SetUp();
    if (IsSkipped())
      return;
    rig_ = std::make_unique<DesktopRig>(rig_dir("sni"));
    ASSERT_TRUE(rig_->start_bus()) << "bus";
    environment_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(rig_->bus_address()));
  }
  void TearDown() override {
    rig_.reset();
    HelperProcessTest::TearDown();
  }

  void start_tray() {
    const auto watcher = rig_->start_watcher();
    ASSERT_TRUE(watcher) << watcher.error();
    const auto host = rig_->start_host();
    ASSERT_TRUE(host) << host.error();
  }

  // The one item the watcher lists, once it lists one.
  std::string wait_for_item() {
    std::vector<std::string> items;
    process_events_until(
        [&] {
          items = rig_->registered_items();
          return !items.empty();
        },
        20s);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? std::string() : items.front();
  }

  std::string tooltip(const std::string& item) {
    const auto value = rig_->item_property(item, "ToolTip");
    if (!value)
      return "(none)";
    return qdbus_cast<platform::shell::DbusToolTip>(value->value<QDBusArgument>())
        .title.toStdString();
  }

  // Waits until the panel reads `expected` as the menu and `tip` as the
  // tooltip (the helper applies changes on its own time).
  ::testing::AssertionResult panel_shows(const std::string& item,
                                         const std::vector<PanelMenuItem>& expected,
                                         const std::string& tip) {
    std::vector<PanelMenuItem> shown;
    std::string shown_tip;
    const bool same = process_events_until(
        [&] {
          auto menu = rig_->menu(item);
          shown = menu ? *menu : std::vector<PanelMenuItem>{};
          shown_tip = tooltip(item);
          return shown == expected && shown_tip == tip;
        },
        20s);
    if (same)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "menu " << describe(shown) << " tooltip " << shown_tip << "; expected "
           << describe(expected) << " tooltip " << tip;
  }

  std::unique_ptr<DesktopRig> rig_;
};

TEST_P(StatusNotifierDesktopTest, IconMenuAndClicksReachThePanel) {
  const DesktopCase& c = GetParam();
  if (c.wayland) {
    const QString plugin =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so";
    ASSERT_TRUE(QFileInfo::exists(plugin)) << "Qt's Wayland platform (qt6-wayland) is missing";
    ASSERT_TRUE(rig_->start_wayland()) << "weston";
    environment_.insert("QT_QPA_PLATFORM", "wayland");
    environment_.insert("WAYLAND_DISPLAY", QString::fromStdString(rig_->wayland_display()));
  }
  if (c.tray != TrayStart::AfterHelper)
    start_tray();

  auto helper = start({link("desk", "tok-desk")});
  std::string log;
  if (c.tray == TrayStart::AfterHelper) {
    // The panel of a session that is still starting.
    process_events_until([] { return false; }, 3s);
    start_tray();
  }
  std::string item = wait_for_item();
  ASSERT_FALSE(item.empty()) << helper->readAllStandardError().toStdString();
  if (c.tray == TrayStart::RestartedWhileRunning) {
    // A panel that crashed and came back: a new watcher knows no items.
    rig_->stop_host();
    rig_->stop_watcher();
    start_tray();
    item = wait_for_item();
    ASSERT_FALSE(item.empty());
  }

  EXPECT_EQ(rig_->item_property(item, "Status").value_or("").toString(), "Active");
  EXPECT_EQ(rig_->item_property(item, "Title").value_or("").toString(), "Corvane Helper");
  const auto icon = qdbus_cast<platform::shell::DbusIconPixmaps>(
      rig_->item_property(item, "IconPixmap").value_or(QVariant()).value<QDBusArgument>());
  ASSERT_FALSE(icon.isEmpty());
  EXPECT_EQ(icon.back().width, 44);
  ASSERT_EQ(icon.back().argb.size(), 44 * 44 * 4);
  // The black template icon has a light rim: it shows on dark panels too.
  int dark = 0, light = 0;
  for (qsizetype at = 0; at < icon.back().argb.size(); at += 4) {
    const auto* pixel = reinterpret_cast<const unsigned char*>(icon.back().argb.data() + at);
    if (pixel[0] != 255)  // alpha, then red, green, blue
      continue;
    if (pixel[1] < 64)
      ++dark;
    else if (pixel[1] > 192)
      ++light;
  }
  EXPECT_GT(dark, 50);
  EXPECT_GT(light, 50);

  EXPECT_TRUE(panel_shows(item, menu_reading("Connecting\u2026", "Pause"),
                          "Corvane Helper \u2014 Connecting\u2026"));
  ASSERT_TRUE(rig_->click(item, "Pause"));
  EXPECT_TRUE(panel_shows(item, menu_reading("Connecting\u2026", "Resume"), kPausedTooltip));
  ASSERT_TRUE(rig_->click(item, "Resume", /*as_group=*/true));
  EXPECT_TRUE(panel_shows(item, menu_reading("Connecting\u2026", "Pause"),
                          "Corvane Helper \u2014 Connecting\u2026"));
  // The disabled status item does nothing when clicked.
  ASSERT_TRUE(rig_->click(item, "Connecting\u2026"));

  ASSERT_TRUE(rig_->click(item, "Quit"));
  EXPECT_EQ(wait_for_exit(*helper), 0);
  log += helper->readAllStandardError().toStdString();
  EXPECT_NE(log.find("session desk stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("gave up"), std::string::npos) << "the checks outlasted the session: " << log;
  if (c.tray != TrayStart::AfterHelper) {
    EXPECT_EQ(log.find("no system tray"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, StatusNotifierDesktopTest, ::testing::ValuesIn(kDesktopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening the application again from the desktop's list (a start with no
// link) shows the running helper's dialog there; both answers. The dialog
// is answered with the keyboard in a real X server: Escape keeps the helper
// running, Return chooses the default "Quit now".
class ReopenTest : public HelperProcessTest {};

TEST_F(ReopenTest, ASecondStartWithoutALinkShowsTheDialogInTheRunningHelper) {
  SKIP_UNDER_TSAN();
  // A desktop: an X server and a session bus (Qt's accessibility bridge
  // looks for one when a window opens).
  DesktopRig rig(rig_dir("reopen"));
  ASSERT_TRUE(rig.start_x());
  ASSERT_TRUE(rig.start_bus());
  environment_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(rig.bus_address()));
  environment_.insert("QT_QPA_PLATFORM", "xcb");
  environment_.insert("DISPLAY", QString::fromStdString(rig.display()));
  auto running = start({});
  std::string log;
  ASSERT_TRUE(
      wait_for_line(*running, log, "no system tray available: running without a tray icon"));

  // The dialog's window, by its title, in the running helper.
  std::string searched;
  const auto dialog_shown = [&] {
    QProcess search;
    search.setProcessEnvironment(environment_);
    search.start("xdotool", {"search", "--onlyvisible", "--pid",
                             QString::number(running->processId()), "--name", "^Corvane Helper$"});
    search.waitForFinished(10000);
    searched = search.readAllStandardOutput().trimmed().toStdString() + " / " +
               search.readAllStandardError().trimmed().toStdString();
    return search.exitCode() == 0 && !searched.starts_with(" /");
  };
  // Every window of the running helper with its map state, for a failure.
  const auto windows = [&] {
    QProcess list;
    list.setProcessEnvironment(environment_);
    list.start("sh", {"-c",
                      "for w in $(xdotool search --pid \"$0\"); do xwininfo -id \"$w\" | "
                      "grep -E 'xwininfo:|Map State' | tr '\\n' ' '; echo; done",
                      QString::number(running->processId())});
    list.waitForFinished(10000);
    return list.readAllStandardOutput().toStdString();
  };
  const auto xdotool = [&](const QStringList& arguments) -> ::testing::AssertionResult {
    QProcess run;
    run.setProcessEnvironment(environment_);
    run.start("xdotool", arguments);
    if (!run.waitForFinished(10000) || run.exitStatus() != QProcess::NormalExit ||
        run.exitCode() != 0) {
      return ::testing::AssertionFailure() << "xdotool " << arguments.join(' ').toStdString()
                                           << ": " << run.readAllStandardError().toStdString();
    }
    return ::testing::AssertionSuccess();
  };
  // Focuses the dialog, then types the key on the server's keyboard (XTEST:
  // xdotool key without a window). Given the window, xdotool sends the
  // release with XSendEvent once the focus has left it; the press has
  // closed the dialog by then, the release fails, the key stays down and
  // the server repeats it into the next dialog.
  const auto press = [&](const char* key) {
    ASSERT_TRUE(xdotool({"search", "--onlyvisible", "--pid", QString::number(running->processId()),
                         "--name", "^Corvane Helper$", "windowfocus", "--sync"}));
    ASSERT_TRUE(xdotool({"key", key}));
  };

  for (const char* key : {"Escape", "Return"}) {
    SCOPED_TRACE(key);
    auto again = start({});
    EXPECT_EQ(wait_for_exit(*again), 0);
    ASSERT_TRUE(process_events_until(dialog_shown, 20s))
        << "no dialog in the running helper (xdotool: " << searched << "); its windows:\n"
        << windows() << "its log: " << log << running->readAllStandardError().toStdString();
    ASSERT_NO_FATAL_FAILURE(press(key));
    if (std::string(key) == "Escape") {
      // Kept running: the dialog closes, the helper stays.
      EXPECT_TRUE(process_events_until([&] { return !dialog_shown(); }, 20s));
      EXPECT_EQ(running->state(), QProcess::Running);
    }
  }
  EXPECT_EQ(wait_for_exit(*running), 0);  // "Quit now"
}

// How many notifications dunst has on the screen, as dunstctl prints it.
std::string displayed(DesktopRig& rig) {
  auto count = rig.dunstctl({"count", "displayed"});
  return count ? *count : "(dunstctl failed: " + count.error() + ")";
}

// No tray at all: the status shows in desktop notifications, one at a time,
// with Pause and Quit; a tray that appears later takes over.
TEST(NoTrayDesktop, StatusInNotificationsUntilATrayAppears) {
  SKIP_UNDER_TSAN();
  qt_app();
  DesktopRig rig(rig_dir("notices"));
  ASSERT_TRUE(rig.start_bus());
  ASSERT_TRUE(rig.start_x());
  ASSERT_TRUE(rig.start_notification_daemon());
  setenv("DBUS_SESSION_BUS_ADDRESS", rig.bus_address().c_str(), 1);
  DiagCapture diag;

  QtShell shell({});
  runtime::Runtime runtime(1);
  conductor::App app(shell, runtime);
  std::vector<std::string> chosen;
  ASSERT_TRUE(conductor::build_tray(app, [&](std::string_view id) { chosen.emplace_back(id); }));
  // After the grace period for a panel that starts late.
  ASSERT_TRUE(
      process_events_until([&] { return shell.presence() == QtShell::Presence::Notices; }, 20s));
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{
                "no system tray available: showing the status in desktop notifications"});

  // A meeting that streams, loses its connection and reconnects, streams
  // again, then fails: one notification, replaced, never a second one.
  for (const Status& status :
       {Status::idle(), Status::connecting(), Status::streaming(), Status::connecting(),
        Status::streaming(), Status::error("Connection lost")}) {
    conductor::apply_status(app, status, false);
  }
  std::vector<std::string> shown;
  EXPECT_TRUE(process_events_until(
      [&] {
        shown = rig.notification_log();
        return !shown.empty() && shown.back().ends_with("|Error: Connection lost");
      },
      20s));
  ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
  EXPECT_TRUE(shown[0].ends_with("|Streaming \u25cf"));
  const std::string id = shown[0].substr(0, shown[0].find('|'));
  EXPECT_TRUE(shown[1].starts_with(id + "|")) << "a second notification instead of a replaced one";
  EXPECT_EQ(displayed(rig), "1\n");

  // Its Pause button reaches the menu's handler as the menu's Pause does.
  rig.choose_notification_action("Pause");
  ASSERT_TRUE(rig.dunstctl({"action", "0"}));
  EXPECT_TRUE(process_events_until([&] { return !chosen.empty(); }, 20s));
  EXPECT_EQ(chosen, std::vector<std::string>{"pause"});

  // A panel comes: the icon moves there and no notification stays.
  conductor::apply_status(app, Status::streaming(), false);
  EXPECT_TRUE(process_events_until(
      [&] { return rig.notification_log().back().ends_with("|Streaming \u25cf"); }, 20s));
  ASSERT_TRUE(rig.start_watcher());
  ASSERT_TRUE(rig.start_host());
  EXPECT_TRUE(process_events_until(
      [&] { return shell.presence() == QtShell::Presence::StatusNotifier; }, 20s));
  EXPECT_TRUE(process_events_until([&] { return displayed(rig) == "0\n"; }, 20s));
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Neither a tray nor a notification server: one line says so.
TEST(NoTrayDesktop, WithoutANotificationServerOneLineSaysSo) {
  SKIP_UNDER_TSAN();
  qt_app();
  DesktopRig rig(rig_dir("bare"));
  ASSERT_TRUE(rig.start_bus());
  setenv("DBUS_SESSION_BUS_ADDRESS", rig.bus_address().c_str(), 1);
  DiagCapture diag;
  QtShell shell({});
  runtime::Runtime runtime(1);
  conductor::App app(shell, runtime);
  ASSERT_TRUE(conductor::build_tray(app, [](std::string_view) {}));
  ASSERT_TRUE(
      process_events_until([&] { return shell.presence() == QtShell::Presence::Nothing; }, 20s));
  process_events_until([] { return false; }, 500ms);
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{"no system tray available: running without a tray icon"});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace vrn::test
