/*
 * Counts dropped samples in four global atomic slots and turns them into start and end lines. The
 * audio paths only touch the atomics; a reporter thread compares them each period with what it
 * last reported and does the printing. The count is written after the dropping flag and read
 * before it, which lets a poll tell an ended stretch from a running one.
 */
#include "queue/drop_ledger.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include "common/diag.hpp"

namespace vrn::queue {
namespace {

constexpr double kSamplesPerSecond = 16000.0;

struct Slot {
  // Set before the samples are counted, cleared by the next delivery: a
  // reader that sees a count and then the flag clear knows the stretch that
  // count belongs to has ended.
  std::atomic<bool> dropping{false};
  std::atomic<std::uint64_t> samples{0};
};

std::array<Slot, 4> g_slots;

// You maps to 0 and 1, the other channel to 2 and 3, with the queue cause first in each pair.
// channel_of and cause_text invert this, so change all three together.
std::size_t slot_index(Channel channel, DropCause cause) {
  return (channel == Channel::You ? 0 : 2) + (cause == DropCause::QueueFullOrClosed ? 0 : 1);
}

Channel channel_of(std::size_t index) {
  return index < 2 ? Channel::You : Channel::Them;
}

const char* cause_text(std::size_t index) {
  return index % 2 == 0 ? "audio queue full or closed" : "no open connection";
}

}  // namespace

void note_dropped(Channel channel, DropCause cause, std::size_t samples) {
  Slot& slot = g_slots[slot_index(channel, cause)];
  slot.dropping.store(true, std::memory_order_relaxed);
  slot.samples.fetch_add(samples, std::memory_order_release);
}

void note_delivered(Channel channel, DropCause cause) {
  Slot& slot = g_slots[slot_index(channel, cause)];
  // Loading first avoids a shared write per block while nothing is being dropped.
  if (slot.dropping.load(std::memory_order_relaxed))
    slot.dropping.store(false, std::memory_order_relaxed);
}

std::uint64_t dropped_samples(Channel channel, DropCause cause) {
  return g_slots[slot_index(channel, cause)].samples.load(std::memory_order_acquire);
}

DropReporter::DropReporter(std::chrono::milliseconds period) : period_(period) {
  // Drops counted before this reporter existed become the baseline and are not reported.
  for (std::size_t i = 0; i < kSlots; ++i)
    stretches_[i].reported = g_slots[i].samples.load(std::memory_order_acquire);
  thread_ = std::thread([this] { run(); });
}

DropReporter::~DropReporter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // After the join no other thread touches stretches_.
  poll(true);
}

void DropReporter::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; }))
    poll(false);
}

void DropReporter::poll(bool closing) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    Stretch& stretch = stretches_[i];
    const std::uint64_t samples = slot.samples.load(std::memory_order_acquire);
    const bool dropping = slot.dropping.load(std::memory_order_relaxed);
    const std::string channel(wire_name(channel_of(i)));
    if (!stretch.open && samples > stretch.reported) {
      stretch.open = true;
      diag::line(channel + " audio: dropping started (" + cause_text(i) + ")");
    }
    // A stretch that began and ended between two polls prints both lines in one pass. With 1000
    // reported and 17000 counted, 16000 / 16000 gives "1.000".
    if (stretch.open && (!dropping || closing)) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f",
                    static_cast<double>(samples - stretch.reported) / kSamplesPerSecond);
      diag::line(channel + " audio: dropping ended, " + seconds + " s dropped (" + cause_text(i) +
                 ")");
      stretch.open = false;
      stretch.reported = samples;
    }
  }
}

}  // namespace vrn::queue
