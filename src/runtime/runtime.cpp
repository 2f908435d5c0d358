#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>

namespace vrn::runtime {

// Shared by the handle and the running task. The signal is only touched on
// the task's strand, which is how a cancel from another thread stays safe.
struct TaskControl {
  explicit TaskControl(TaskExecutor strand) : strand(std::move(strand)) {}

  TaskExecutor strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

void TaskHandle::cancel() const {
  if (!control_)
    return;
  asio::post(control_->strand, [control = control_] {
    if (!control->finished.load(std::memory_order_acquire)) {
      control->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

bool TaskHandle::finished() const {
  return control_ && control_->finished.load(std::memory_order_acquire);
}

Runtime::Runtime(std::size_t threads) : pool_(threads < 1 ? 1 : threads) {}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
  return spawn_on(make_strand(), std::move(task));
}

TaskHandle Runtime::spawn_on(TaskExecutor strand, asio::awaitable<void> task) {
  auto control = std::make_shared<TaskControl>(strand);
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {
        control->finished.store(true, std::memory_order_release);
      }));
  return TaskHandle(std::move(control));
}

}  // namespace vrn::runtime
