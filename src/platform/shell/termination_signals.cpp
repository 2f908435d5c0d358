/*
 * Turns SIGTERM and SIGINT into a callback on the event loop: the handler writes a byte to a pipe,
 * and the notifier drains the pipe and calls on_signal_. The write end is a global shared by
 * install, the handler and the destructor, with -1 for not installed. install stores it before
 * setting the handlers, so that the first signal finds it ready.
 */
#include "platform/shell/termination_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

namespace vrn::platform::shell {
namespace {

std::atomic<int> signal_write_fd{-1};

// Only async-signal-safe calls belong here. errno is restored because the interrupted code may be
// about to read it.
extern "C" void on_termination_signal(int) {
  const int saved_errno = errno;
  const char byte = 1;
  (void)!write(signal_write_fd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved_errno;
}

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::install(
    std::function<void()> on_signal) {
  if (signal_write_fd.load() >= 0)
    return fail("termination signals already installed");
  int fds[2];
  // With O_NONBLOCK a full pipe cannot stall the handler, and the drain loop ends once the pipe is
  // empty.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(std::string("pipe2: ") + std::strerror(errno));
  }
  signal_write_fd.store(fds[1]);
  std::unique_ptr<TerminationSignals> installed(
      new TerminationSignals(fds[0], std::move(on_signal)));
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT}) {
    if (sigaction(signal_number, &action, nullptr) != 0) {
      return fail(std::string("sigaction: ") + std::strerror(errno));
    }
  }
  return installed;
}

TerminationSignals::TerminationSignals(int read_fd, std::function<void()> on_signal)
    : read_fd_(read_fd),
      on_signal_(std::move(on_signal)),
      notifier_(std::make_unique<QSocketNotifier>(read_fd, QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
    char drained[64];
    while (read(read_fd_, drained, sizeof drained) > 0) {
    }
    on_signal_();
  });
}

// Default actions come back first, so that no later signal writes to a closed descriptor.
TerminationSignals::~TerminationSignals() {
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  notifier_.reset();
  close(signal_write_fd.exchange(-1));
  close(read_fd_);
}

}  // namespace vrn::platform::shell
