// How long a panel waits for the helper's tray icon: the time from a
// StatusNotifierWatcher and host starting beside a running helper (a panel
// that starts after the helper, or restarts) until the watcher lists the
// helper's item, the part of it after the host registered (0 when the item
// was listed first), and from the helper's start beside a running panel
// until the watcher lists the item. Each run uses a fresh private session bus; prints min, median
// and max over the runs.
//
// Usage: bench_tray_registration [RUNS]   (default 10)
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/desktop_rig.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Helper {
  QProcess process;
  std::string runtime_dir;

  Helper(const vrn::test::DesktopRig& rig, const std::string& dir) : runtime_dir(dir) {
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(rig.bus_address()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_dir));
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    process.setProcessEnvironment(environment);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(HELPER_PATH, {});
    process.waitForStarted();
  }
  ~Helper() {
    process.terminate();
    process.waitForFinished(10000);
    fs::remove_all(runtime_dir);
  }
};

// Milliseconds until the watcher lists an item, polled every millisecond.
double ms_until_listed(const vrn::test::DesktopRig& rig, const QElapsedTimer& since) {
  if (!vrn::test::eventually([&] { return !rig.registered_items().empty(); }, 20s, 1ms))
    return -1;
  return since.nsecsElapsed() / 1e6;
}

// The helper has exported its item on the bus (it is up and waiting for a
// watcher).
bool item_exported(const vrn::test::DesktopRig& rig, qint64 pid) {
  const QString name = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(pid);
  return rig.panel().interface()->isServiceRegistered(name).value();
}

int failed(const vrn::Result<void>& step) {
  std::fprintf(stderr, "desktop rig: %s\n", step.error().c_str());
  return 1;
}

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty() || ms.front() < 0) {
    std::printf("%-44s failed (the item was not listed within 20 s)\n", what);
    return;
  }
  std::printf("%-44s min %7.1f ms  median %7.1f ms  max %7.1f ms  (%zu runs)\n", what, ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<double> panel_after, host_after, helper_after;
  for (int run = 0; run < runs; ++run) {
    const std::string dir = "/tmp/vrn-bench-tray-" + std::to_string(getpid());
    {
      vrn::test::DesktopRig rig(dir);
      if (auto bus = rig.start_bus(); !bus)
        return failed(bus);
      Helper helper(rig, dir + "-helper");
      if (!vrn::test::eventually([&] { return item_exported(rig, helper.process.processId()); },
                                 20s, 5ms)) {
        std::fprintf(stderr, "the helper did not export its item\n");
        return 1;
      }
      QElapsedTimer since;
      since.start();
      if (auto watcher = rig.start_watcher(); !watcher)
        return failed(watcher);
      if (auto host = rig.start_host(); !host)
        return failed(host);
      QElapsedTimer since_host;
      since_host.start();
      panel_after.push_back(ms_until_listed(rig, since));
      host_after.push_back(since_host.nsecsElapsed() / 1e6);
    }
    {
      vrn::test::DesktopRig rig(dir);
      for (auto start : {&vrn::test::DesktopRig::start_bus, &vrn::test::DesktopRig::start_watcher,
                         &vrn::test::DesktopRig::start_host}) {
        if (auto started = (rig.*start)(); !started)
          return failed(started);
      }
      QElapsedTimer since;
      since.start();
      Helper helper(rig, dir + "-helper");
      helper_after.push_back(ms_until_listed(rig, since));
    }
  }
  print("panel (watcher + host) starts -> item listed", panel_after);
  print("host registered -> item listed", host_after);
  print("helper starts beside a panel -> item listed", helper_after);
  return 0;
}
