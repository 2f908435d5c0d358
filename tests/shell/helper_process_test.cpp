// The real helper binary, run as the desktop would run it: offscreen Qt, the
// private PulseAudio server, a private runtime directory for its single
// instance socket, no desktop session (no tray, no notification server).
#include "helper_process.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using vrn::test::HelperProcessTest;
using vrn::test::signal_process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(HelperProcessTest, QuitsWhenIdleAtTheLimit) {
  environment_.insert("VRN_IDLE_QUIT_SECS", "0");
  auto helper = start({});
  std::string log;
  EXPECT_TRUE(wait_for_line(
      *helper, log, "idle 0s with no meeting \xE2\x80\x94 quitting (next pairing relaunches)"));
  EXPECT_EQ(wait_for_exit(*helper), 0);
}

TEST_F(HelperProcessTest, SecondStartsHandOverAndTheSessionFollowsRoutesUntilTerminated) {
  auto first = start({link("meet-a", "tok-secret-a")});
  std::string log;
  // The tray comes up, then the launch link's session; no capture failure.
  ASSERT_TRUE(wait_for_line(*first, log, "no system tray available: running without a tray icon"));
  vrn::test::process_events_until([] { return false; }, 1s);
  log += first->readAllStandardError().toStdString();
  EXPECT_EQ(log.find("capture failed"), std::string::npos) << log;

  // Without a link the second start ends and nothing happens.
  auto second = start({});
  EXPECT_EQ(wait_for_exit(*second), 0);
  // With another session's link it ends, and the running helper asks the
  // user before it moves the live meeting; nobody answers here.
  auto third = start({link("meet-b", "tok-secret-b")});
  EXPECT_EQ(wait_for_exit(*third), 0);
  EXPECT_TRUE(
      wait_for_line(*first, log, "asking before switching from session meet-a to session meet-b"));

  // A new default output device rebuilds capture at the next tick.
  ASSERT_EQ(std::system("pactl set-default-sink vrn_mic_feed"), 0);
  EXPECT_TRUE(wait_for_line(*first, log, "route change: capture rebuilt"));
  ASSERT_EQ(std::system("pactl set-default-sink vrn_speakers"), 0);

  // SIGTERM does what Quit does, also while the question is open; the
  // question then closes without a yes.
  ASSERT_TRUE(signal_process(first->processId(), SIGTERM));
  EXPECT_EQ(wait_for_exit(*first), 0);
  log += first->readAllStandardError().toStdString();
  // The session stops first, then the open question closes as a no (other
  // lines, such as the end of an audio drop, may come between).
  const auto stopped = log.find("session meet-a stopped\n");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_NE(log.find("switch to session meet-b declined\n", stopped), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("meet-a stopped"), log.rfind("meet-a stopped"));
  EXPECT_EQ(log.find("session meet-b stopped"), std::string::npos) << log;
}

std::string read_proc(qint64 pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every local user can read a process's command line: the link's token must
// be gone from it once the helper has started, in the running instance and
// in a second start that hands its link over. No core file may hold it.
TEST_F(HelperProcessTest, CommandLineHoldsNoTokenAndNoCoreFileIsWritten) {
  auto first = start({link("meet-a", "tok-secret-first")});
  std::string log;
  ASSERT_TRUE(wait_for_line(*first, log, "no system tray available: running without a tray icon"));
  const qint64 pid = first->processId();
  const std::string cmdline = read_proc(pid, "cmdline");
  EXPECT_TRUE(cmdline.starts_with(HELPER_PATH)) << cmdline;
  EXPECT_EQ(cmdline.find("tok-secret"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("vrn://"), std::string::npos) << cmdline;
  std::istringstream limits(read_proc(pid, "limits"));
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max core file size")) {
  }
  std::istringstream core_limit(line.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  core_limit >> soft >> hard;
  EXPECT_EQ(soft, "0") << line;
  EXPECT_EQ(hard, "0") << line;

  // The second start waits for the stopped instance's answer meanwhile.
  ASSERT_TRUE(signal_process(pid, SIGSTOP));
  auto second = start({link("meet-b", "tok-secret-second")});
  const qint64 second_pid = second->processId();
  std::string second_cmdline;
  EXPECT_TRUE(vrn::test::process_events_until(
      [&] {
        second_cmdline = read_proc(second_pid, "cmdline");
        return second_cmdline.starts_with(HELPER_PATH) &&
               second_cmdline.find("tok-secret") == std::string::npos;
      },
      20s))
      << second_cmdline;
  ASSERT_TRUE(signal_process(pid, SIGCONT));
  EXPECT_EQ(wait_for_exit(*second), 0);
  EXPECT_TRUE(
      wait_for_line(*first, log, "asking before switching from session meet-a to session meet-b"))
      << log;
  ASSERT_TRUE(signal_process(pid, SIGTERM));
  EXPECT_EQ(wait_for_exit(*first), 0);
}

// Without a runtime directory the helper runs, with its lock under the
// home directory rather than in a shared one.
TEST_F(HelperProcessTest, RunsWithoutARuntimeDirectory) {
  const fs::path home = runtime_dir_ / "home";
  fs::create_directories(home);
  environment_.remove("XDG_RUNTIME_DIR");
  environment_.remove("XDG_STATE_HOME");
  environment_.insert("HOME", QString::fromStdString(home.string()));
  auto helper = start({});
  std::string log;
  ASSERT_TRUE(wait_for_line(*helper, log, "no system tray available: running without a tray icon"));
  EXPECT_TRUE(fs::exists(home / ".local/state/vrn-helper/instance.sock"));
  ASSERT_TRUE(signal_process(helper->processId(), SIGTERM));
  EXPECT_EQ(wait_for_exit(*helper), 0);
}

TEST_F(HelperProcessTest, TerminationSignalsQuitWithStatusZero) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    auto helper = start({});
    std::string log;
    ASSERT_TRUE(
        wait_for_line(*helper, log, "no system tray available: running without a tray icon"));
    ASSERT_TRUE(signal_process(helper->processId(), signal_number));
    EXPECT_EQ(wait_for_exit(*helper), 0);
    log += helper->readAllStandardError().toStdString();
    // No session: quitting writes nothing more.
    EXPECT_EQ(log, "no system tray available: running without a tray icon\n");
  }
}

TEST_F(HelperProcessTest, VersionPrintsAndEndsBeforeAnythingElse) {
  EXPECT_STREQ(VRN_VERSION, "0.5.0");
  // Without a display a start that reached the toolkit would fail.
  environment_.insert("QT_QPA_PLATFORM", "xcb");
  environment_.remove("DISPLAY");
  auto alone = start({"--version"});
  EXPECT_EQ(wait_for_exit(*alone), 0);
  EXPECT_EQ(alone->readAllStandardOutput().toStdString(), "vrn-helper " VRN_VERSION "\n");
  EXPECT_EQ(alone->readAllStandardError().toStdString(), "");
  EXPECT_TRUE(fs::is_empty(runtime_dir_));  // no instance socket

  // Beside a running helper it hands nothing over, link or not.
  environment_.insert("QT_QPA_PLATFORM", "offscreen");
  auto running = start({});
  std::string log;
  ASSERT_TRUE(
      wait_for_line(*running, log, "no system tray available: running without a tray icon"));
  auto beside = start({link("meet-v", "tok-v"), "--version"});
  EXPECT_EQ(wait_for_exit(*beside), 0);
  EXPECT_EQ(beside->readAllStandardOutput().toStdString(), "vrn-helper " VRN_VERSION "\n");
  ASSERT_TRUE(signal_process(running->processId(), SIGTERM));
  EXPECT_EQ(wait_for_exit(*running), 0);
  log += running->readAllStandardError().toStdString();
  EXPECT_EQ(log, "no system tray available: running without a tray icon\n");  // no session
}

}  // namespace
