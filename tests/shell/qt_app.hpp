// The one QApplication of the shell tests, on the offscreen platform, with
// no desktop session (no session bus, no display): a test that wants one
// starts its own (support/desktop_rig.hpp).
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdlib>
#include <functional>

namespace vrn::test {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "test_shell";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    for (const char* desktop : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
      unsetenv(desktop);
    return new QApplication(argc, argv);  // lives until the process ends
  }();
  return *app;
}

// Runs the event loop until `done` holds or `timeout` passes.
inline bool process_events_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace vrn::test
