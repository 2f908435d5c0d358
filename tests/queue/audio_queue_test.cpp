/*
 * Tests the bounded queue that carries audio blocks from sender handles to one receiver, which can
 * sleep on a descriptor. A send never waits: it is refused when the queue is full or the receiver
 * is gone, and the queue closes for the receiver once the senders are released and the items are
 * taken. To sleep, the receiver calls prepare_wait, polls wake_fd only if that returned true, then
 * calls finish_wait and tries to receive again. The last test checks the probe on which the claim
 * about allocations and locks rests.
 */
#include "queue/audio_queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/descriptor_exhaustion.hpp"
#include "support/realtime_probe.hpp"

namespace vrn::queue {
namespace {

// The same value fills the whole frame, so any single sample identifies it.
std::array<std::int16_t, kFrameSamples> frame_of(std::int16_t value) {
  std::array<std::int16_t, kFrameSamples> frame;
  frame.fill(value);
  return frame;
}

// Waits as the socket task does: prepare, wait on the descriptor, finish.
bool wait_readable(AudioReceiver& receiver, int timeout_ms) {
  // A false result means that there is already something to act on; no wait was begun, so
  // finish_wait is not called either.
  if (!receiver.prepare_wait())
    return true;
  pollfd descriptor{receiver.wake_fd(), POLLIN, 0};
  int ready = ::poll(&descriptor, 1, timeout_ms);
  receiver.finish_wait();
  // A timeout gives 0 and a poll error gives -1, and both count as not readable.
  return ready > 0;
}

TEST(AudioQueue, MakingItFailsWithATextWhenNoDescriptorIsLeft) {
  {
    // Lives only in this block, so the check after it shows that a queue can be made again once
    // descriptors are available.
    test::DescriptorExhaustion exhausted;
    auto made = make_audio_queue();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "audio queue: eventfd failed: Too many open files");
  }
  EXPECT_TRUE(make_audio_queue().ok());
}

TEST(AudioQueue, DeliversItemsInOrderWithChannelAndSamples) {
  auto [sender, receiver] = make_audio_queue().value();
  ASSERT_TRUE(sender.try_send(Channel::Them, frame_of(7)));
  ASSERT_TRUE(sender.try_send(Channel::You, frame_of(-3)));
  // Shorter than a frame, to show that the length travels with the item and samples() covers three
  // values, not kFrameSamples.
  const std::array<std::int16_t, 3> short_block{1, 2, 3};
  ASSERT_TRUE(sender.try_send(Channel::You, short_block));

  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channel(), Channel::Them);
  ASSERT_EQ(first->samples().size(), kFrameSamples);
  EXPECT_EQ(first->samples().front(), 7);
  EXPECT_EQ(first->samples().back(), 7);
  auto second = receiver.try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channel(), Channel::You);
  EXPECT_EQ(second->samples()[100], -3);
  auto third = receiver.try_receive();
  ASSERT_TRUE(third);
  EXPECT_EQ(std::vector<std::int16_t>(third->samples().begin(), third->samples().end()),
            (std::vector<std::int16_t>{1, 2, 3}));
  EXPECT_FALSE(receiver.try_receive());
}

TEST(AudioQueue, FullQueueDropsNewItemsAndKeepsQueuedOnes) {
  auto [sender, receiver] = make_audio_queue(64).value();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(sender.try_send(Channel::You, frame_of(static_cast<std::int16_t>(i))));
  }
  EXPECT_FALSE(sender.try_send(Channel::You, frame_of(64)));

  // While the consumer works on one item the queue is still full.
  auto oldest = receiver.try_receive();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->samples()[0], 0);
  // Receiving item 0 made room for exactly one more even though it is still held here, so 65 is
  // accepted and 66 is refused.
  EXPECT_TRUE(sender.try_send(Channel::You, frame_of(65)));
  EXPECT_FALSE(sender.try_send(Channel::You, frame_of(66)));
  oldest.reset();

  // The receiver sees a gap, never a reordering.
  std::vector<std::int16_t> seen;
  while (auto item = receiver.try_receive())
    seen.push_back(item->samples()[0]);
  // What remains is 1 to 63 followed by 65, which makes 64 items; 64 and 66 were refused and leave
  // no trace. Hence index 62 holds 63 and the next one jumps to 65.
  ASSERT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen[62], 63);
  EXPECT_EQ(seen.back(), 65);
}

TEST(AudioQueue, ClosesForTheConsumerWhenTheLastSenderIsReleased) {
  auto [sender, receiver] = make_audio_queue().value();
  // A copy is a sender in its own right and keeps the queue open; the optional lets the test
  // release it at a chosen moment.
  std::optional<AudioSender> clone(sender);
  ASSERT_TRUE(clone->try_send(Channel::Them, frame_of(1)));
  { AudioSender released = std::move(sender); }
  // The moved-to handle has been destroyed and the moved-from one no longer counts, so only the
  // clone holds the queue open.
  EXPECT_FALSE(receiver.closed()) << "a clone still sends";
  clone.reset();
  EXPECT_FALSE(receiver.closed()) << "an item is still waiting";
  // Succeeds with a zero timeout because the waiting item makes it ready at once.
  EXPECT_TRUE(wait_readable(receiver, 0));
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_TRUE(receiver.closed());
}

TEST(AudioQueue, ClosesForProducersWhenTheReceiverIsReleased) {
  auto [sender, receiver] = make_audio_queue().value();
  ASSERT_TRUE(sender.try_send(Channel::You, frame_of(1)));
  { AudioReceiver released = std::move(receiver); }
  // There is free space in the queue, so the refusal comes from the missing receiver alone.
  EXPECT_FALSE(sender.try_send(Channel::You, frame_of(2)));
}

TEST(AudioQueue, WaitingConsumerWakesForAnItemAndForTheClose) {
  auto [sender, receiver] = make_audio_queue().value();
  // The wait is announced before the producer starts, so the item cannot slip in between the check
  // and the poll.
  ASSERT_TRUE(receiver.prepare_wait());
  std::thread producer([&sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.try_send(Channel::Them, frame_of(5));
  });
  pollfd descriptor{receiver.wake_fd(), POLLIN, 0};
  // The long timeout only bounds a failing run; the item is sent after about 20 ms.
  EXPECT_EQ(::poll(&descriptor, 1, 5000), 1);
  receiver.finish_wait();
  producer.join();
  EXPECT_TRUE(receiver.try_receive());

  ASSERT_TRUE(receiver.prepare_wait());
  // The last sender moves into the thread and is destroyed at the end of its body, and that
  // release is what must wake the poll. The lambda is mutable because it moves from its own
  // capture.
  std::thread closer([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AudioSender gone = std::move(sender);
  });
  EXPECT_EQ(::poll(&descriptor, 1, 5000), 1);
  receiver.finish_wait();
  closer.join();
  EXPECT_TRUE(receiver.closed());
}

// Two producers at full speed and a consumer that waits: every item arrives
// once, in each producer's order, and nothing arrives that was not accepted.
TEST(AudioQueue, TwoProducersOneWaitingConsumer) {
  constexpr int kPerProducer = 20000;
  auto [sender, receiver] = make_audio_queue().value();
  std::atomic<int> accepted{0};
  auto produce = [&accepted](AudioSender own, Channel channel) {
    std::array<std::int16_t, 2> block{};
    for (int i = 0; i < kPerProducer; ++i) {
      // The index is split into 15 low bits and the rest, as a sample cannot hold large values:
      // 40000 would travel as 7232 and 1. The consumer joins them again with the opposite shift.
      block[0] = static_cast<std::int16_t>(i & 0x7fff);
      block[1] = static_cast<std::int16_t>(i >> 15);
      if (own.try_send(channel, block))
        accepted.fetch_add(1);
      if (i % 64 == 0)
        std::this_thread::yield();
    }
  };
  // The thread gets its own copy of the sender and releases it when the producer returns.
  std::thread you(produce, sender, Channel::You);
  std::thread them(produce, sender, Channel::Them);
  { AudioSender conductor_copy = std::move(sender); }

  // The original handle is gone by now. If it were kept, closed() would never become true and the
  // loop below would not end.
  int received = 0;
  // Starts at -1 so that index 0 passes the strict comparison.
  std::array<int, 2> last{-1, -1};
  while (!receiver.closed()) {
    auto item = receiver.try_receive();
    if (!item) {
      // The result is not needed, since after a wakeup or a timeout the loop simply checks
      // closed() and the queue again.
      wait_readable(receiver, 1000);
      continue;
    }
    int index = item->samples()[0] + (item->samples()[1] << 15);
    int& previous = last[item->channel() == Channel::You ? 0 : 1];
    // Strictly greater catches repeats and reordering but allows the gaps that refused items
    // leave.
    EXPECT_GT(index, previous);
    previous = index;
    ++received;
  }
  you.join();
  them.join();
  // Compared only after both joins, because a producer counts an item after sending it and the
  // consumer may briefly be ahead.
  EXPECT_EQ(received, accepted.load());
  EXPECT_GT(received, 0);
}

TEST(AudioQueue, TrySendNeitherAllocatesNorLocks) {
  auto [sender, receiver] = make_audio_queue().value();
  const auto frame = frame_of(9);
  std::uint64_t allocations = 0;
  std::uint64_t locks = 0;
  // About five minutes of audio for both channels, with the queue running
  // full half of the time and the consumer waiting in between.
  for (int round = 0; round < 20; ++round) {
    {
      // The probe covers only the sends; draining the queue and arming the wait happen outside its
      // scope.
      test::RealtimeProbe probe;
      for (int i = 0; i < 100; ++i) {
        sender.try_send(i % 2 ? Channel::You : Channel::Them, frame);
      }
      allocations += probe.allocations();
      locks += probe.mutex_locks();
    }
    while (receiver.try_receive()) {
    }
    // Arms the wait without polling, so that the sends of the next round also run against a
    // consumer that has to be woken.
    ASSERT_TRUE(receiver.prepare_wait());
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(locks, 0u);
}

}  // namespace
}  // namespace vrn::queue

namespace vrn::test {
namespace {

// The proof above is only as good as the probe: it must see both.
TEST(RealtimeProbe, SeesAllocationsAndLocksOfItsThread) {
  std::mutex mutex;
  // Created after the mutex, so that it sees just one new and one lock; the delete does not count
  // as an allocation.
  RealtimeProbe probe;
  auto* value = new int(3);
  asm volatile("" : : "r"(value) : "memory");  // keep the allocation
  delete value;
  { std::lock_guard lock(mutex); }
  EXPECT_EQ(probe.allocations(), 1u);
  if (RealtimeProbe::counts_mutex_locks()) {
    EXPECT_EQ(probe.mutex_locks(), 1u);
  }
}

}  // namespace
}  // namespace vrn::test
