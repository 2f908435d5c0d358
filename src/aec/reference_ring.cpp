/*
 * Moves reference blocks between two threads through a circular array, using atomic indices and no
 * waiting. A writer or reader must hold the current role token and then win its side's flag;
 * failing either, it gives up. That flag hands the side's index from one holder to the next, while
 * release stores and acquire loads of the indices hand over the slots. A Reader sees the snapshot
 * taken when it was built.
 */
#include "aec/reference_ring.hpp"

#include <algorithm>

namespace vrn::aec {
namespace {

// Takes a side's flag without waiting: false when someone holds it.
bool try_take(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                      std::memory_order_relaxed);
}

// Tokens start at 1, so a role still at 0 belongs to no attached source.
std::uint32_t attach(std::atomic<std::uint32_t>& role, std::atomic<std::uint32_t>& next_token,
                     std::uint32_t& previous) {
  const std::uint32_t token = next_token.fetch_add(1, std::memory_order_relaxed);
  previous = role.exchange(token, std::memory_order_acq_rel);
  return token;
}

// With the role at 3, releasing token 2 changes nothing; releasing 3 with previous 2 puts 2 back.
void release(std::atomic<std::uint32_t>& role, std::uint32_t token, std::uint32_t previous) {
  std::uint32_t expected = token;
  role.compare_exchange_strong(expected, previous, std::memory_order_acq_rel);
}

}  // namespace

ReferenceRing::ReferenceRing() : slots_(new Block[kSlots]) {}

std::uint32_t ReferenceRing::attach_producer(std::uint32_t& previous) {
  return attach(producer_, next_token_, previous);
}

void ReferenceRing::release_producer(std::uint32_t token, std::uint32_t previous) {
  release(producer_, token, previous);
}

std::uint32_t ReferenceRing::attach_consumer(std::uint32_t& previous) {
  return attach(consumer_, next_token_, previous);
}

void ReferenceRing::release_consumer(std::uint32_t token, std::uint32_t previous) {
  release(consumer_, token, previous);
}

bool ReferenceRing::write(std::uint32_t producer, std::int64_t start_ns,
                          std::span<const float, kBlockSamples> samples) {
  bool written = false;
  if (producer_.load(std::memory_order_acquire) == producer && try_take(writing_)) {
    // Checked again under the flag: a writer superseded in between stops here.
    if (producer_.load(std::memory_order_acquire) == producer) {
      writer_thread_.check(producer);
      const std::size_t write = write_index_.load(std::memory_order_relaxed);
      // With 513 slots, write 512 gives next 0; if the read index is also 0, 512 blocks are queued
      // and this one is dropped.
      const std::size_t next = (write + 1) % kSlots;
      if (next != read_index_.load(std::memory_order_acquire)) {
        Block& slot = slots_[write];
        slot.start_ns = start_ns;
        slot.producer = producer;
        std::copy(samples.begin(), samples.end(), slot.samples.begin());
        write_index_.store(next, std::memory_order_release);
        written = true;
      }
    }
    writing_.store(false, std::memory_order_release);
  }
  return written;
}

ReferenceRing::Reader::Reader(ReferenceRing& ring, std::uint32_t consumer) : ring_(ring) {
  if (ring.consumer_.load(std::memory_order_acquire) != consumer) {
    superseded_ = true;
    return;
  }
  // Leaves held_ and superseded_ both false, so the caller can tell a busy side from a lost role.
  if (!try_take(ring.reading_))
    return;
  // Checked again under the flag: a reader superseded in between stops here.
  if (ring.consumer_.load(std::memory_order_acquire) != consumer) {
    ring.reading_.store(false, std::memory_order_release);
    superseded_ = true;
    return;
  }
  ring.reader_thread_.check(consumer);
  held_ = true;
  read_ = ring.read_index_.load(std::memory_order_relaxed);
  write_ = ring.write_index_.load(std::memory_order_acquire);
  // Loaded after write_index_: the other order could pair a new producer's block with the old
  // token and call it stale.
  producer_ = ring.producer_.load(std::memory_order_acquire);
}

ReferenceRing::Reader::~Reader() {
  if (held_)
    ring_.reading_.store(false, std::memory_order_release);
}

bool ReferenceRing::Reader::empty() const {
  return read_ == write_;
}

const ReferenceRing::Block& ReferenceRing::Reader::front() const {
  return ring_.slots_[read_];
}

const ReferenceRing::Block& ReferenceRing::Reader::back() const {
  // Needs a non-empty snapshot. With write_ at 0 this gives slot 512.
  return ring_.slots_[(write_ + kSlots - 1) % kSlots];
}

// Frees the slot for the writer, so a reference from front() must not be used afterwards.
void ReferenceRing::Reader::pop() {
  read_ = (read_ + 1) % kSlots;
  ring_.read_index_.store(read_, std::memory_order_release);
}

bool ReferenceRing::Reader::stale(const Block& block) const {
  return block.producer != producer_;
}

}  // namespace vrn::aec
