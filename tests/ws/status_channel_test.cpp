/*
 * Exercises the channel that carries the latest status from one publisher to copies of a receiver.
 * current() reads the value at once, while next() is awaited and yields a value its receiver has
 * not seen, or nothing once the publisher is gone and the last value was delivered. The channel
 * holds a latest value, not a queue, so publishes in quick succession can merge into one. Tasks
 * run on a real runtime, and the waits on them are bounded so that a lost wake-up fails a test
 * instead of hanging it.
 */
#include "ws/status_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"

namespace vrn::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = Status::Kind;

// Runs `task` on the runtime and waits (bounded) for its result.
template <class T>
std::optional<T> run_bounded(runtime::Runtime& rt, asio::awaitable<T> task,
                             std::chrono::milliseconds limit = 2s) {
  auto future = asio::co_spawn(rt.make_strand(), std::move(task), asio::use_future);
  // get() would block for as long as the task does, so a timeout returns nullopt instead. For
  // next() the result is nested: the outer optional tells whether the task finished in time, the
  // inner one whether there was a status or the channel had closed.
  if (future.wait_for(limit) != std::future_status::ready)
    return std::nullopt;
  return future.get();
}

TEST(StatusChannel, StartsIdleAndCurrentFollowsEveryPublish) {
  auto [tx, rx] = make_status_channel();
  EXPECT_EQ(rx.current(), Status::idle());
  tx.publish(Status::connecting());
  EXPECT_EQ(rx.current(), Status::connecting());
  tx.publish(Status::error("Pairing rejected"));
  EXPECT_EQ(rx.current(), Status::error("Pairing rejected"));
}

// Nobody waits while the values are published, and a copy that was listening
// is gone: the latest value is kept for whoever reads or waits afterwards.
TEST(StatusChannel, PublishingWithNobodyListeningKeepsTheValue) {
  runtime::Runtime rt;
  auto [tx, rx] = make_status_channel();
  { StatusReceiver gone = rx; }
  tx.publish(Status::connecting());
  tx.publish(Status::streaming());
  EXPECT_EQ(rx.current(), Status::streaming());
  // Copied after both publishes and after current() was read on rx. The copy still gets the value
  // from next(), so reading current() does not mark it as seen.
  StatusReceiver later = rx;
  auto seen = run_bounded(rt, later.next());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, std::optional(Status::streaming()));
}

TEST(StatusChannel, NextReturnsUnseenValueThenClosesAfterPublisherIsGoneAndLastValueSeen) {
  runtime::Runtime rt;
  auto [tx, rx] = make_status_channel();
  tx.publish(Status::connecting());
  tx.publish(Status::streaming());  // two publishes read as the latest
  auto first = run_bounded(rt, rx.next());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::optional(Status::streaming()));

  // Published after the last next() and just before the publisher is destroyed at the end of the
  // scope below, so value and close are both pending when rx waits again.
  tx.publish(Status::idle());
  { auto closing = std::move(tx); }
  // The last value is still delivered before the close.
  auto last = run_bounded(rt, rx.next());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, std::optional(Status::idle()));
  auto closed = run_bounded(rt, rx.next());
  ASSERT_TRUE(closed.has_value());
  // The task finished, hence the outer value, but the inner optional is empty: that is the close.
  // The last status stays readable through current().
  EXPECT_FALSE(closed->has_value());
  EXPECT_EQ(rx.current(), Status::idle());
}

TEST(StatusChannel, EveryWaitingReceiverIsWokenByOnePublish) {
  runtime::Runtime rt;
  auto [tx, rx] = make_status_channel();
  StatusReceiver other = rx;
  auto first = asio::co_spawn(rt.make_strand(), rx.next(), asio::use_future);
  auto second = asio::co_spawn(rt.make_strand(), other.next(), asio::use_future);
  // Besides showing that next() waits, the 50 ms give both tasks time to suspend, so the publish
  // meets receivers that are already waiting.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);  // nothing new yet
  tx.publish(Status::streaming());
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::optional(Status::streaming()));
  EXPECT_EQ(second.get(), std::optional(Status::streaming()));
}

TEST(StatusChannel, DroppingThePublisherWakesWaitersWithClose) {
  runtime::Runtime rt;
  auto [tx, rx] = make_status_channel();
  auto waiting = asio::co_spawn(rt.make_strand(), rx.next(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  { auto closing = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
}

TEST(StatusChannel, CancellingAWaitingTaskEndsItAndLaterPublishesStillWork) {
  runtime::Runtime rt;
  auto [tx, rx] = make_status_channel();
  std::atomic<int> woken{0};
  auto waiter = [](StatusReceiver receiver, std::atomic<int>& count) -> asio::awaitable<void> {
    while (co_await receiver.next())
      ++count;
  };
  runtime::TaskHandle task = rt.spawn(waiter(rx, woken));
  // Gives the task time to reach next(), so that the cancellation hits a waiting receiver.
  std::this_thread::sleep_for(20ms);
  task.cancel();
  // Cancelling does not wait for the task to end, so the test polls for up to about a second.
  for (int i = 0; i < 1000 && !task.finished(); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(woken.load(), 0);
  tx.publish(Status::connecting());  // the cancelled waiter is gone: no crash, no wake
  auto next = run_bounded(rt, rx.next());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::optional(Status::connecting()));
}

TEST(StatusChannel, ConcurrentPublisherAndReceiversSeeTheFinalValue) {
  runtime::Runtime rt(3);
  auto [tx, rx] = make_status_channel();
  std::vector<std::future<Status>> finals;
  for (int r = 0; r < 3; ++r) {
    // This closure dies at the end of the iteration while its coroutine runs on. The receiver is
    // therefore a parameter, which lives in the coroutine frame; a capture would dangle.
    auto reader = [](StatusReceiver receiver) -> asio::awaitable<Status> {
      Status last;
      // Ends only when the channel closes, so `last` is the final status this reader saw, however
      // many it skipped.
      while (auto status = co_await receiver.next())
        last = *status;
      co_return last;
    };
    finals.push_back(asio::co_spawn(rt.make_strand(), reader(rx), asio::use_future));
  }
  // The thread's closure owns the publisher, which is destroyed with it and so closes the channel.
  // Left in the test body, it would keep the readers waiting until the 5 s limit below.
  std::thread publisher([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 2000; ++i) {
      tx.publish(i % 2 ? Status::streaming() : Status::connecting());
    }
    tx.publish(Status::error("done"));
  });
  publisher.join();
  for (auto& final_value : finals) {
    ASSERT_EQ(final_value.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(final_value.get(), Status::error("done"));
  }
}

}  // namespace
}  // namespace vrn::ws
