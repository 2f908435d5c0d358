// A handle to one task of the async runtime, apart from the runtime itself
// so that code that only keeps or cancels tasks does not include Asio's
// pool and strands.
#pragma once

#include <memory>
#include <utility>

namespace vrn::runtime {

struct TaskControl;
class Runtime;

// Refers to one spawned task. Copyable; dropping a handle neither waits for
// nor cancels the task. A handle holds the task's strand, which belongs to its
// Runtime: use and drop every handle before that Runtime is destroyed.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Any thread. Asks the task to stop at its next suspension point (terminal
  // cancellation); returns at once. Does nothing once the task has finished.
  void cancel() const;

  // Any thread. True once the coroutine has returned (normally, by
  // cancellation or by an exception) and its coroutine frame is gone.
  bool finished() const;

  bool valid() const { return control_ != nullptr; }

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<TaskControl> control) : control_(std::move(control)) {}

  std::shared_ptr<TaskControl> control_;
};

}  // namespace vrn::runtime
