#include "platform/pulse/thread_priority.hpp"

#include <dbus/dbus.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/diag.hpp"

namespace vrn::platform::pulse {
namespace {

constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

std::string errno_text(int error) {
  return std::strerror(error);
}

// The hard RLIMIT_RTTIME lowered to `limit_us` when it is higher, and the
// soft one to a quarter of it: a thread that runs that long without waiting
// gets SIGXCPU, which moves it back to normal scheduling, well before the
// hard limit's SIGKILL would end the process. The margin is wide because
// the handler may run late: a sanitizer runtime holds a signal back until
// the thread next calls into the C library, which an audio callback
// processing a long backlog may not do for tens of milliseconds.
bool cap_realtime_budget(std::uint64_t limit_us) {
  rlimit current{};
  if (getrlimit(RLIMIT_RTTIME, &current) != 0)
    return false;
  const rlim_t limit = static_cast<rlim_t>(limit_us);
  const rlim_t hard = current.rlim_max == RLIM_INFINITY ? limit : std::min(current.rlim_max, limit);
  const rlimit lowered{std::min(current.rlim_cur, hard / 4), hard};
  if (lowered.rlim_cur == current.rlim_cur && lowered.rlim_max == current.rlim_max)
    return true;
  return setrlimit(RLIMIT_RTTIME, &lowered) == 0;
}

// A thread id from a name in /proc/self/task, or 0.
pid_t thread_id(const char* name) {
  pid_t id = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9')
      return 0;
    id = id * 10 + (*name - '0');
  }
  return id;
}

// SIGXCPU: a real-time thread of this process ran past the soft budget
// without waiting (a backlog read in one go after the process was stopped,
// say). Every real-time thread of the process goes back to normal
// scheduling, at the raised nice level where allowed. Only system calls
// here, and the diagnostic line straight to standard error: it runs in a
// signal handler.
void on_realtime_budget_spent(int) {
  const int saved_errno = errno;
  int moved = 0;
  const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks >= 0) {
    alignas(dirent64) char entries[4096];
    for (ssize_t got; (got = getdents64(tasks, entries, sizeof entries)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        const pid_t thread = thread_id(entry->d_name);
        const int policy = thread > 0 ? sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK : -1;
        if (policy != SCHED_RR && policy != SCHED_FIFO)
          continue;
        const sched_param normal{};
        if (sched_setscheduler(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal) == 0) {
          setpriority(PRIO_PROCESS, static_cast<id_t>(thread), PriorityRequest{}.nice_level);
          ++moved;
        }
      }
    }
    ::close(tasks);
  }
  if (moved > 0)
    diag::line_to_stderr(
        "an audio thread ran past its real-time budget: audio threads moved to normal "
        "scheduling");
  errno = saved_errno;
}

// Handles SIGXCPU unless the process already does.
void handle_spent_budget() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGXCPU, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
      return;
    struct sigaction handler {};
    handler.sa_handler = on_realtime_budget_spent;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGXCPU, &handler, nullptr);
  });
}

Result<void> set_realtime_directly(pid_t thread, std::uint32_t priority) {
  sched_param param{};
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0)
    return fail("real-time: " + errno_text(errno));
  return {};
}

// The nice level first: a refused request leaves the thread as it was.
// Changing the policy keeps the nice level.
Result<void> set_nice_directly(pid_t thread, int nice_level) {
  sched_param param{};
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice_level) != 0 ||
      sched_setscheduler(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) != 0) {
    return fail("nice " + std::to_string(nice_level) + ": " + errno_text(errno));
  }
  return {};
}

// A private connection to the system bus, closed when it goes.
class SystemBus {
 public:
  static Result<SystemBus> open() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (connection == nullptr) {
      std::string text = std::string("system bus: ") + (error.message ? error.message : "");
      dbus_error_free(&error);
      return fail(std::move(text));
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return SystemBus(connection);
  }
  SystemBus(SystemBus&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  SystemBus& operator=(SystemBus&&) = delete;
  ~SystemBus() {
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }

  // Sends `call` (taking it) and waits for the reply; the reply's owner is
  // the caller.
  Result<DBusMessage*> call(DBusMessage* call) {
    if (call == nullptr)
      return fail("rtkit: out of memory");
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection_, call, kBusTimeoutMs, &error);
    dbus_message_unref(call);
    if (reply == nullptr) {
      std::string text = std::string("rtkit: ") + (error.message ? error.message : "no reply");
      dbus_error_free(&error);
      return fail(std::move(text));
    }
    return reply;
  }

 private:
  explicit SystemBus(DBusConnection* connection) : connection_(connection) {}
  DBusConnection* connection_;
};

// An integer property of rtkit, or nothing when it cannot be read.
std::optional<std::int64_t> rtkit_property(SystemBus& bus, const char* name) {
  DBusMessage* get = dbus_message_new_method_call(kRtkitName, kRtkitPath,
                                                  "org.freedesktop.DBus.Properties", "Get");
  if (get == nullptr)
    return std::nullopt;
  const char* interface = kRtkitName;
  dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                           DBUS_TYPE_INVALID);
  auto reply = bus.call(get);
  if (!reply)
    return std::nullopt;
  std::optional<std::int64_t> value;
  DBusMessageIter args, variant;
  if (dbus_message_iter_init(*reply, &args) &&
      dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&args, &variant);
    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT64) {
      dbus_int64_t number = 0;
      dbus_message_iter_get_basic(&variant, &number);
      value = number;
    } else if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT32) {
      dbus_int32_t number = 0;
      dbus_message_iter_get_basic(&variant, &number);
      value = number;
    }
  }
  dbus_message_unref(*reply);
  return value;
}

// Calls rtkit's `method` for `thread` with one priority argument of D-Bus
// type `type`.
template <class Priority>
Result<void> call_rtkit(SystemBus& bus, const char* method, pid_t thread, int type,
                        Priority priority) {
  DBusMessage* call = dbus_message_new_method_call(kRtkitName, kRtkitPath, kRtkitName, method);
  if (call == nullptr)
    return fail("rtkit: out of memory");
  const dbus_uint64_t id = static_cast<dbus_uint64_t>(thread);
  dbus_message_append_args(call, DBUS_TYPE_UINT64, &id, type, &priority, DBUS_TYPE_INVALID);
  auto reply = bus.call(call);
  if (!reply)
    return fail(reply.error());
  dbus_message_unref(*reply);
  return {};
}

}  // namespace

Result<Scheduling> raise_thread_priority(pid_t thread, const PriorityRequest& request) {
  // Directly first: no bus round trip where the process may do it itself.
  handle_spent_budget();
  if (!cap_realtime_budget(request.rttime_us))
    return fail("cannot limit RLIMIT_RTTIME: " + errno_text(errno));
  auto direct_realtime = set_realtime_directly(thread, request.realtime_priority);
  if (direct_realtime)
    return Scheduling::Realtime;

  std::string refusals = direct_realtime.error();
  auto bus = SystemBus::open();
  if (bus) {
    // rtkit grants only below its own budget and priority ceiling.
    const std::int64_t budget_us = rtkit_property(*bus, "RTTimeUSecMax")
                                       .value_or(static_cast<std::int64_t>(request.rttime_us));
    const std::int64_t ceiling = rtkit_property(*bus, "MaxRealtimePriority").value_or(0);
    if (budget_us > 0 && cap_realtime_budget(static_cast<std::uint64_t>(budget_us))) {
      const auto priority = static_cast<dbus_uint32_t>(
          std::min<std::int64_t>(request.realtime_priority, std::max<std::int64_t>(ceiling, 1)));
      auto granted = call_rtkit(*bus, "MakeThreadRealtime", thread, DBUS_TYPE_UINT32, priority);
      if (granted)
        return Scheduling::Realtime;
      refusals += "; " + granted.error();
    }
  } else {
    refusals += "; " + bus.error();
  }

  auto direct_nice = set_nice_directly(thread, request.nice_level);
  if (direct_nice)
    return Scheduling::HighPriority;
  refusals += "; " + direct_nice.error();
  if (bus) {
    const std::int64_t floor = rtkit_property(*bus, "MinNiceLevel").value_or(request.nice_level);
    const auto nice_level =
        static_cast<dbus_int32_t>(std::max<std::int64_t>(request.nice_level, floor));
    auto granted = call_rtkit(*bus, "MakeThreadHighPriority", thread, DBUS_TYPE_INT32, nice_level);
    if (granted)
      return Scheduling::HighPriority;
    refusals += "; " + granted.error();
  }
  return fail(std::move(refusals));
}

void raise_audio_thread(pid_t thread) {
  if (const char* setting = std::getenv("VRN_AUDIO_THREAD_PRIORITY");
      setting != nullptr && std::string_view(setting) == "normal") {
    return;
  }
  auto raised = raise_thread_priority(thread);
  static std::atomic<bool> told{false};
  if (!raised && !told.exchange(true))
    diag::line("audio threads keep normal priority: " + raised.error());
}

}  // namespace vrn::platform::pulse
