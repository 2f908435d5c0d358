// The real helper binary, run as the desktop would run it: a private
// PulseAudio server, a private runtime directory for its single instance
// socket, no D-Bus session unless a test gives it one.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "qt_app.hpp"
#include "support/pulse_server.hpp"

namespace vrn::test {

// QProcess reports pid 0 for a helper that has ended, and kill(0, ...) would
// signal this test's whole process group, the test runner included.
inline ::testing::AssertionResult signal_process(qint64 pid, int signal_number) {
  if (pid <= 0)
    return ::testing::AssertionFailure() << "the helper is not running";
  if (kill(static_cast<pid_t>(pid), signal_number) != 0)
    return ::testing::AssertionFailure() << "kill: " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    const char* pulse_dir = std::getenv("VRN_PULSE_DIR");
    if (pulse_dir == nullptr)
      GTEST_SKIP() << "needs the test PulseAudio server (VRN_PULSE_DIR)";
    runtime_dir_ = fs::path(::testing::TempDir()) / ("helper-" + std::to_string(getpid()));
    fs::remove_all(runtime_dir_);
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);

    environment_ = QProcessEnvironment::systemEnvironment();
    // The server's client settings, but a runtime directory of our own.
    auto settings = pulse_environment(pulse_dir);
    ASSERT_FALSE(settings.empty()) << "no client settings for the server in " << pulse_dir;
    settings.emplace_back("QT_QPA_PLATFORM", "offscreen");
    settings.emplace_back("XDG_RUNTIME_DIR", runtime_dir_.string());
    for (const auto& [name, value] : settings) {
      environment_.insert(QString::fromStdString(name), QString::fromStdString(value));
      if (name.starts_with("PULSE"))
        setenv(name.c_str(), value.c_str(), 1);
    }
    environment_.remove("VRN_IDLE_QUIT_SECS");
    // No desktop session: tests that want one give the helper their own.
    environment_.remove("DBUS_SESSION_BUS_ADDRESS");
    environment_.remove("DISPLAY");
    environment_.remove("WAYLAND_DISPLAY");
  }

  void TearDown() override { fs::remove_all(runtime_dir_); }

  std::unique_ptr<QProcess> start(const QStringList& arguments) {
    auto helper = std::make_unique<QProcess>();
    helper->setProcessEnvironment(environment_);
    helper->start(HELPER_PATH, arguments);
    EXPECT_TRUE(helper->waitForStarted());
    return helper;
  }

  // Waits for `text` on the helper's standard error, collected in `log`.
  bool wait_for_line(QProcess& helper, std::string& log, const std::string& text) {
    return process_events_until(
        [&] {
          log += helper.readAllStandardError().toStdString();
          return log.find(text + "\n") != std::string::npos;
        },
        20s);
  }

  int wait_for_exit(QProcess& helper) {
    EXPECT_TRUE(process_events_until([&] { return helper.state() == QProcess::NotRunning; }, 20s));
    return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
  }

  static QString link(const std::string& session, const std::string& token) {
    return QString::fromStdString("vrn://pair?session=" + session + "&token=" + token +
                                  "&host=" + VRN_SERVICE_DOMAIN);
  }

  std::filesystem::path runtime_dir_;
  QProcessEnvironment environment_;
};

}  // namespace vrn::test
