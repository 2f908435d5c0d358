// The program's async runtime: a pool of worker threads running C++20
// coroutines, each task on its own strand, with handles that cancel a task
// from any thread without waiting for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "runtime/task_handle.hpp"

namespace vrn::runtime {

namespace asio = boost::asio;

using Executor = asio::thread_pool::executor_type;
using TaskExecutor = asio::strand<Executor>;

class Runtime {
 public:
  static constexpr std::size_t kDefaultThreads = 2;

  explicit Runtime(std::size_t threads = kDefaultThreads);
  // Stops the workers and joins them; tasks still running are destroyed
  // without resuming.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return pool_.get_executor(); }

  // A fresh strand on the pool: handlers run one at a time, on any worker.
  TaskExecutor make_strand() { return asio::make_strand(pool_.get_executor()); }

  // Starts `task` on a fresh strand (every handler of the task runs there).
  // Tasks report through their own channels; an exception that escapes one
  // ends it with the line "<name> ended by an exception: <what>", unless
  // the task was cancelled and the exception is that cancellation.
  TaskHandle spawn(asio::awaitable<void> task, std::string name = "async task");

  // Like spawn, on a strand of the caller's choosing.
  TaskHandle spawn_on(TaskExecutor strand, asio::awaitable<void> task,
                      std::string name = "async task");

 private:
  asio::thread_pool pool_;
};

}  // namespace vrn::runtime
