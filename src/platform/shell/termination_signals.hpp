// SIGTERM and SIGINT as a step on the main thread: the signal handler only
// writes a byte to a pipe, which the Qt event loop watches.
#pragma once

#include <functional>
#include <memory>

#include "common/result.hpp"

class QSocketNotifier;

namespace vrn::platform::shell {

class TerminationSignals {
 public:
  // Main thread, with a Qt application object; once per process.
  // `on_signal` runs on the main thread for each signal received.
  static Result<std::unique_ptr<TerminationSignals>> install(std::function<void()> on_signal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  TerminationSignals(int read_fd, std::function<void()> on_signal);

  int read_fd_;
  std::function<void()> on_signal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vrn::platform::shell
