#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>

#include "common/diag.hpp"

namespace vrn::runtime {

// Shared by the handle and the running task. The signal is only touched on
// the task's strand, which is how a cancel from another thread stays safe.
struct TaskControl {
  explicit TaskControl(TaskExecutor strand) : strand(std::move(strand)) {}

  TaskExecutor strand;
  asio::cancellation_signal signal;
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> finished{false};
};

namespace {

// An exception that a cancelled task throws because it was cancelled.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The exception's own text: the type is not worth a line, and nothing the
// tasks throw carries a credential (links and URLs never go into errors).
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace

void TaskHandle::cancel() const {
  if (!control_)
    return;
  asio::post(control_->strand, [control = control_] {
    if (!control->finished.load(std::memory_order_acquire)) {
      control->cancel_requested.store(true, std::memory_order_release);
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

TaskHandle Runtime::spawn(asio::awaitable<void> task, std::string name) {
  return spawn_on(make_strand(), std::move(task), std::move(name));
}

TaskHandle Runtime::spawn_on(TaskExecutor strand, asio::awaitable<void> task, std::string name) {
  auto control = std::make_shared<TaskControl>(strand);
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(
          control->signal.slot(), [control, name = std::move(name)](std::exception_ptr error) {
            const bool cancelled = control->cancel_requested.load(std::memory_order_acquire);
            if (error && !(cancelled && is_cancellation(error)))
              diag::line(name + " ended by an exception: " + describe(error));
            control->finished.store(true, std::memory_order_release);
          }));
  return TaskHandle(std::move(control));
}

}  // namespace vrn::runtime
