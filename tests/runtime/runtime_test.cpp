/*
 * Exercises Runtime by spawning coroutines on its workers and watching them through TaskHandle and
 * shared counters. Most tasks are timer loops that count completed sleeps, so a test can tell a
 * finished task from a cancelled one. The coroutines hold references to locals of the test, and
 * those locals are destroyed before the Runtime declared above them. Tests therefore wait for the
 * tasks to end, or for the last count, before they return.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/diag_capture.hpp"
#include "support/eventually.hpp"

namespace vrn::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::eventually;

// Sleeps `steps` times for `step`, counting each completed sleep.
asio::awaitable<void> counting_sleeper(std::atomic<int>& completed, int steps,
                                       std::chrono::milliseconds step) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < steps; ++i) {
    timer.expires_after(step);
    // A cancelled wait throws operation_aborted out of the co_await, so the increment is skipped
    // and an interrupted sleep is not counted.
    co_await timer.async_wait(asio::use_awaitable);
    ++completed;
  }
}

TEST(Runtime, SpawnedTaskRunsToTheEndAndReportsFinished) {
  Runtime rt;
  std::atomic<int> completed{0};
  TaskHandle task = rt.spawn(counting_sleeper(completed, 3, 1ms));
  ASSERT_TRUE(eventually([&] { return task.finished(); }, 2s));
  EXPECT_EQ(completed.load(), 3);
}

TEST(Runtime, CancelStopsTheTaskAtItsNextSuspensionWithoutWaiting) {
  Runtime rt;
  std::atomic<int> completed{0};
  TaskHandle task = rt.spawn(counting_sleeper(completed, 1, 1h));
  // Gives the task time to reach its one-hour wait, so the cancel meets a suspended coroutine.
  std::this_thread::sleep_for(20ms);
  const auto before = std::chrono::steady_clock::now();
  task.cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);  // the caller never waits
  ASSERT_TRUE(eventually([&] { return task.finished(); }, 2s));
  EXPECT_EQ(completed.load(), 0);
}

TEST(Runtime, DroppingAHandleDoesNotCancel) {
  Runtime rt;
  std::atomic<int> completed{0};
  { TaskHandle dropped = rt.spawn(counting_sleeper(completed, 2, 5ms)); }
  // With the handle gone, the counter is the one sign left that the task ran on.
  EXPECT_TRUE(eventually([&] { return completed.load() == 2; }, 2s));
}

TEST(Runtime, AnEscapingExceptionIsOneLineAndACancellationNone) {
  Runtime rt;
  test::DiagCapture diag;
  TaskHandle failing = rt.spawn(
      []() -> asio::awaitable<void> {
        // This co_await makes the lambda a coroutine, so the throw happens when the task runs and
        // not while the argument of spawn is evaluated.
        co_await asio::this_coro::executor;
        throw std::runtime_error("bad state\nsecond line");
      }(),
      "state task");
  std::atomic<int> completed{0};
  TaskHandle cancelled = rt.spawn(counting_sleeper(completed, 1, 1h));
  TaskHandle aborted_unasked = rt.spawn([]() -> asio::awaitable<void> {
    co_await asio::this_coro::executor;
    // The same error a cancelled wait raises, but nobody called cancel on this task, so it must be
    // reported like any other exception.
    throw boost::system::system_error(asio::error::operation_aborted);
  }());
  cancelled.cancel();
  ASSERT_TRUE(eventually(
      [&] { return failing.finished() && cancelled.finished() && aborted_unasked.finished(); },
      5s));
  auto lines = diag.lines();
  // The tasks may end in any order; sorting puts "async task", the name used when spawn gets none,
  // before "state task".
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("async task ended by an exception: Operation canceled"))
      << lines[0];
  // The line break in the message comes out as a backslash and an n, which keeps the report on one
  // line.
  EXPECT_EQ(lines[1], "state task ended by an exception: bad state\\nsecond line");
}

TEST(Runtime, CancelAfterTheEndAndRepeatedCancelsAreHarmless) {
  Runtime rt;
  std::atomic<int> completed{0};
  TaskHandle task = rt.spawn(counting_sleeper(completed, 1, 1ms));
  ASSERT_TRUE(eventually([&] { return task.finished(); }, 2s));
  task.cancel();
  task.cancel();
  TaskHandle empty;
  empty.cancel();
  // A handle without a task accepts cancel but does not count as finished.
  EXPECT_FALSE(empty.finished());
  EXPECT_EQ(completed.load(), 1);
}

TEST(Runtime, CancelFromManyThreadsWhileTasksRun) {
  Runtime rt(2);
  std::atomic<int> completed{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 50; ++i)
    tasks.push_back(rt.spawn(counting_sleeper(completed, 1000, 1ms)));
  // Started once the vector is complete, because the threads iterate it by reference and a
  // push_back could move its elements.
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 4; ++t) {
    cancellers.emplace_back([&tasks] {
      for (auto& task : tasks)
        task.cancel();
    });
  }
  for (auto& canceller : cancellers)
    canceller.join();
  EXPECT_TRUE(eventually(
      [&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.finished(); }); },
      5s));
}

TEST(Runtime, TasksRunOnMoreThanOneWorker) {
  Runtime rt(2);
  std::mutex mutex;
  std::set<std::thread::id> workers;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(
        rt.spawn([](std::mutex& m, std::set<std::thread::id>& ids) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (int step = 0; step < 20; ++step) {
            {
              std::lock_guard lock(m);
              ids.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(1ms);  // keep a worker busy so the other one is used
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
        }(mutex, workers)));
  }
  ASSERT_TRUE(eventually(
      [&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.finished(); }); },
      5s));
  // Exactly two: both workers took steps, and no other thread ran any. The set is read without the
  // mutex because all tasks have finished by now.
  EXPECT_EQ(workers.size(), 2u);
}

}  // namespace
}  // namespace vrn::runtime
