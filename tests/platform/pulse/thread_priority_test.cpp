// Elevated scheduling for the audio threads: granted where the process may
// set it, refused (and said once) where it may not, and never left to the
// event thread that runs the audio callbacks.
#include "platform/pulse/thread_priority.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/diag.hpp"
#include "platform/pulse/connection.hpp"
#include "support/diag_capture.hpp"
#include "support/pulse_server.hpp"

namespace vrn::platform::pulse {
namespace {

// A thread that idles until the object goes, and its id.
class IdleThread {
 public:
  IdleThread()
      : thread_([this] {
          id_.store(gettid());
          while (!stop_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }) {
    while (id_.load() == 0)
      std::this_thread::yield();
  }
  ~IdleThread() {
    stop_.store(true);
    thread_.join();
  }
  pid_t id() const { return id_.load(); }

 private:
  std::atomic<pid_t> id_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool may_set_realtime() {
  rlimit limit{};
  return geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 4);
}

TEST(ThreadPriority, GrantedDirectlyWithResetOnForkAndABoundedBudget) {
  if (!may_set_realtime())
    GTEST_SKIP() << "this process may not set real-time scheduling itself";
  IdleThread thread;
  auto raised = raise_thread_priority(thread.id());
  ASSERT_TRUE(raised.ok()) << raised.error();
  EXPECT_EQ(*raised, Scheduling::Realtime);
  EXPECT_EQ(sched_getscheduler(thread.id()), SCHED_RR | SCHED_RESET_ON_FORK);
  sched_param param{};
  ASSERT_EQ(sched_getparam(thread.id(), &param), 0);
  EXPECT_EQ(param.sched_priority, 4);
  rlimit budget{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &budget), 0);
  EXPECT_NE(budget.rlim_max, RLIM_INFINITY);
  EXPECT_LE(budget.rlim_max, 200'000u);
  EXPECT_LE(budget.rlim_cur, budget.rlim_max / 4);
}

// A raised thread that runs past its budget without waiting, as the thread
// that reads a long backlog does: it is moved back to normal scheduling, it
// says so once, and the process lives on. In a child, because the failure
// is the kernel killing the process.
TEST(ThreadPriority, AThreadThatOverrunsItsBudgetRunsOnAtNormalScheduling) {
  if (!may_set_realtime())
    GTEST_SKIP() << "this process may not set real-time scheduling itself";
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(pipe(pipe_ends.data()), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The line comes from a signal handler, which writes standard error
    // directly, past a test's sink (whose code is not async-signal-safe):
    // the pipe stands in for standard error.
    close(pipe_ends[0]);
    dup2(pipe_ends[1], STDERR_FILENO);
    static std::atomic<int> sink_lines{0};
    diag::set_sink([](std::string_view, void*) { sink_lines.fetch_add(1); }, nullptr);
    std::atomic<bool> raised{false}, raise_failed{false};
    int policy = -1;
    std::thread busy([&] {
      if (!raise_thread_priority(gettid()).ok()) {
        raise_failed.store(true);
        return;
      }
      raised.store(true);
      // Reads that never wait, for twice the hard budget of CPU time.
      const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
      char block[256];
      timespec used{};
      do {
        if (read(zero, block, sizeof block) < 0)
          break;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
      } while (used.tv_sec * 1000 + used.tv_nsec / 1'000'000 < 400);
      close(zero);
      policy = sched_getscheduler(0);
    });
    busy.join();
    diag::set_sink(nullptr, nullptr);
    dprintf(STDERR_FILENO, "raised %d failed %d policy %d sink lines %d\n", raised.load(),
            raise_failed.load(), policy, sink_lines.load());
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string report;
  std::array<char, 256> buffer{};
  for (ssize_t got; (got = read(pipe_ends[0], buffer.data(), buffer.size())) > 0;)
    report.append(buffer.data(), static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << report;
  EXPECT_EQ(report,
            "an audio thread ran past its real-time budget: audio threads moved to normal "
            "scheduling\nraised 1 failed 0 policy " +
                std::to_string(SCHED_OTHER | SCHED_RESET_ON_FORK) + " sink lines 0\n");
}

// What a process without the right to raise its threads saw, reported by a
// child that dropped root's rights.
struct Refusal {
  int exit_status = -1;
  std::string report;  // policy, nice level, diagnostic lines, error text
};

// In a child: drops to user nobody with no real-time or nice allowance,
// points the system bus at `bus_address` (or a private bus daemon started
// by the child when empty), raises two threads and reports.
Refusal refused_in_child(const std::string& bus_address) {
  std::array<int, 2> pipe_ends{};
  if (pipe(pipe_ends.data()) != 0)
    return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    FILE* out = fdopen(pipe_ends[1], "w");
    const rlimit none{0, 0};
    const passwd* nobody = getpwnam("nobody");
    if (out == nullptr || nobody == nullptr || setrlimit(RLIMIT_RTPRIO, &none) != 0 ||
        setrlimit(RLIMIT_NICE, &none) != 0 || setgid(nobody->pw_gid) != 0 ||
        setuid(nobody->pw_uid) != 0) {
      _exit(3);
    }
    std::string address = bus_address;
    FILE* daemon = nullptr;
    long daemon_pid = 0;
    if (address.empty()) {
      setenv("HOME", "/tmp", 1);
      daemon = popen(
          "exec dbus-daemon --session --nofork --print-address=1 --print-pid=1 "
          "--address=unix:tmpdir=/tmp",
          "r");
      std::array<char, 512> line{};
      if (daemon == nullptr || std::fgets(line.data(), line.size(), daemon) == nullptr ||
          std::fscanf(daemon, "%ld", &daemon_pid) != 1) {
        _exit(4);
      }
      address = line.data();
      address.erase(address.find_last_not_of('\n') + 1);
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    {
      test::DiagCapture diag;
      IdleThread first, second;
      auto direct = raise_thread_priority(first.id());
      raise_audio_thread(first.id());
      raise_audio_thread(second.id());
      std::fprintf(out, "policy %d nice %d\n", sched_getscheduler(first.id()),
                   getpriority(PRIO_PROCESS, static_cast<id_t>(first.id())));
      std::fprintf(out, "lines %zu\n", diag.lines().size());
      for (const std::string& line : diag.lines())
        std::fprintf(out, "line %s\n", line.c_str());
      std::fprintf(out, "error %s\n", direct.ok() ? "none" : direct.error().c_str());
    }
    std::fclose(out);
    if (daemon != nullptr) {
      kill(static_cast<pid_t>(daemon_pid), SIGTERM);
      pclose(daemon);
    }
    _exit(0);
  }
  close(pipe_ends[1]);
  Refusal refusal;
  std::array<char, 256> buffer{};
  ssize_t got = 0;
  while ((got = read(pipe_ends[0], buffer.data(), buffer.size())) > 0)
    refusal.report.append(buffer.data(), static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  refusal.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return refusal;
}

TEST(ThreadPriority, RefusedWithoutRightsOrRtkitIsSaidOnceAndTheThreadRunsOn) {
  if (geteuid() != 0)
    GTEST_SKIP() << "dropping to another user needs root";
  struct Case {
    const char* name;
    std::string bus_address;  // empty: a bus of the child's own, without rtkit
    const char* bus_answer;
  };
  const Case cases[] = {
      {"no system bus", "unix:path=/nonexistent/vrn-system-bus", "system bus: "},
      {"a system bus without rtkit", "",
       "rtkit: The name org.freedesktop.RealtimeKit1 was not provided"},
  };
  for (const Case& c : cases) {
    const Refusal refusal = refused_in_child(c.bus_address);
    ASSERT_EQ(refusal.exit_status, 0) << c.name << "\n" << refusal.report;
    const std::string& report = refusal.report;
    // Normal scheduling, unchanged nice level.
    EXPECT_NE(report.find("policy 0 nice 0\n"), std::string::npos) << c.name << "\n" << report;
    // Each way's answer, in order: direct, rtkit, direct nice.
    EXPECT_NE(report.find("real-time: Operation not permitted; "), std::string::npos)
        << c.name << "\n"
        << report;
    EXPECT_NE(report.find(c.bus_answer), std::string::npos) << c.name << "\n" << report;
    EXPECT_NE(report.find("nice -11: Permission denied"), std::string::npos) << c.name << "\n"
                                                                             << report;
    // Two threads refused, one line.
    EXPECT_NE(report.find("lines 1\nline audio threads keep normal priority: real-time: "),
              std::string::npos)
        << c.name << "\n"
        << report;
  }
}

// The connection's event thread runs the stream callbacks; it is raised
// from the opening thread before any stream exists.
TEST(ThreadPriority, ConnectionRaisesItsEventThreadFromTheOpeningThread) {
  ASSERT_TRUE(test::use_shared_pulse_server());
  if (!may_set_realtime())
    GTEST_SKIP() << "this process may not set real-time scheduling itself";
  struct Case {
    const char* setting;
    int policy;
  };
  const Case cases[] = {{nullptr, SCHED_RR | SCHED_RESET_ON_FORK}, {"normal", SCHED_OTHER}};
  for (const Case& c : cases) {
    if (c.setting)
      setenv("VRN_AUDIO_THREAD_PRIORITY", c.setting, 1);
    else
      unsetenv("VRN_AUDIO_THREAD_PRIORITY");
    test::DiagCapture diag;
    auto connection = Connection::open("thread priority test");
    ASSERT_TRUE(connection.ok()) << connection.error();
    const pid_t event_thread = (*connection)->event_thread();
    EXPECT_NE(event_thread, 0);
    EXPECT_NE(event_thread, gettid());
    EXPECT_EQ(sched_getscheduler(event_thread), c.policy) << (c.setting ? c.setting : "default");
    EXPECT_TRUE(diag.lines().empty());
  }
  unsetenv("VRN_AUDIO_THREAD_PRIORITY");
}

}  // namespace
}  // namespace vrn::platform::pulse
