/*
 * Hands audio frames from several producer threads to one consumer without locks. Slots circulate
 * between two index rings: a send takes an index from the free ring, fills that slot and publishes
 * the index in the ready ring; the consumer gets an item pointing into the slot, and destroying
 * the item returns the index. A separate count bounds what waits and tells the consumer whether it
 * may sleep on the eventfd. Senders, receiver and items share the core, so storage and descriptor
 * last until the final one lets go.
 */
#include "queue/audio_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vrn::queue {
namespace {

// Bounded multi-producer multi-consumer ring of slot indices (D. Vyukov's
// sequence-numbered cells). Never locks or waits: a full or empty ring is
// reported at once. All storage is allocated by the constructor.
class IndexRing {
 public:
  // Rounds up to a power of two so that `& mask_` can wrap positions: 65 gives 128 cells. One cell
  // would not do: the sequence a push leaves, position + 1, would look free to the next push.
  explicit IndexRing(std::size_t min_capacity)
      : cells_(std::bit_ceil(std::max<std::size_t>(min_capacity, 2))), mask_(cells_.size() - 1) {
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
  }

  // A cell is free for position p when its sequence equals p. With 4 cells, the push at 0 leaves
  // sequence 1, its pop leaves 4, and 4 is what the push at position 4 looks for.
  bool push(std::uint32_t value) {
    std::size_t position = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position & mask_];
      std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      auto difference = static_cast<std::ptrdiff_t>(sequence - position);
      if (difference == 0) {
        if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          cell.value = value;
          // Published last, with release order, so that a pop that sees this sequence also sees
          // the value.
          cell.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (difference < 0) {
        // The cell has not been emptied since the previous lap: full.
        return false;
      } else {
        // Another producer claimed this position first; retry from the current tail.
        position = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // May also return false while the producer at the head has claimed its cell but not yet
  // published it, even if later cells are filled.
  bool pop(std::uint32_t& value) {
    std::size_t position = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position & mask_];
      std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      auto difference = static_cast<std::ptrdiff_t>(sequence - (position + 1));
      if (difference == 0) {
        if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          value = cell.value;
          cell.sequence.store(position + mask_ + 1, std::memory_order_release);
          return true;
        }
      } else if (difference < 0) {
        return false;
      } else {
        position = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence;
    std::uint32_t value;
  };
  std::vector<Cell> cells_;
  // Declared after `cells_`, whose size initializes it.
  const std::size_t mask_;
  // Separate cache lines keep pushes and pops from contending over one.
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace

// Shared state of one queue. `capacity` bounds the items waiting in the
// queue; the storage holds one slot more, for the item the consumer is
// working on. A producer reserves a place in the count, takes a free slot,
// copies into it and publishes the slot's index.
class QueueCore {
 public:
  // `wake_fd` is an open eventfd; the core closes it.
  QueueCore(std::size_t capacity, int wake_fd)
      : capacity_(capacity),
        slots_(capacity + 1),
        free_slots_(capacity + 1),
        ready_slots_(capacity),
        wake_fd_(wake_fd) {
    for (std::uint32_t i = 0; i < slots_.size(); ++i)
      free_slots_.push(i);
  }
  // Items hold the core too, so one that outlives both ends keeps the descriptor open.
  ~QueueCore() { ::close(wake_fd_); }
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  bool try_send(Channel channel, std::span<const std::int16_t> samples) {
    if (!receiver_alive_.load(std::memory_order_acquire))
      return false;
    // Counted before publishing; otherwise the consumer could take the item first and wrap the
    // unsigned count below zero.
    if (!reserve_place())
      return false;
    std::uint32_t slot = 0;
    // Fails when the consumer holds several items: with capacity 64 there are 65 slots, so two
    // held items leave 63 to fill. The reservation is then undone.
    if (!free_slots_.pop(slot)) {
      queued_.fetch_sub(1, std::memory_order_release);
      return false;
    }
    Slot& target = slots_[slot];
    target.channel = channel;
    // Longer input is cut: of 5000 samples the first 4096 are kept, and the send still succeeds.
    target.size = std::min(samples.size(), kFrameSamples);
    std::memcpy(target.samples.data(), samples.data(), target.size * sizeof(std::int16_t));
    if (!ready_slots_.push(slot)) {  // not reached while the count holds
      free_slots_.push(slot);
      queued_.fetch_sub(1, std::memory_order_release);
      return false;
    }
    // Pairs with the fence in prepare_wait: either the consumer sees the
    // item, or this producer sees it waiting and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The plain load spares the usual case an atomic write; the exchange lets just one producer
    // make the system call.
    if (waiting_.load(std::memory_order_relaxed) &&
        waiting_.exchange(false, std::memory_order_acq_rel)) {
      wake();
    }
    return true;
  }

  bool take(std::uint32_t& slot) {
    if (!ready_slots_.pop(slot))
      return false;
    queued_.fetch_sub(1, std::memory_order_release);
    return true;
  }

  void give_back(std::uint32_t slot) { free_slots_.push(slot); }
  const std::int16_t* samples(std::uint32_t slot) const { return slots_[slot].samples.data(); }
  std::size_t size(std::uint32_t slot) const { return slots_[slot].size; }
  Channel channel(std::uint32_t slot) const { return slots_[slot].channel; }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void remove_sender() {
    // The previous value 1 means the last sender left. The wake is unconditional, as the consumer
    // may be waiting for the close.
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      wake();
  }
  void close_receiver() { receiver_alive_.store(false, std::memory_order_release); }

  bool closed() const {
    // Senders first: were the count read first, a last send and release between the two reads
    // would report closed with an item still queued.
    return senders_.load(std::memory_order_acquire) == 0 &&
           queued_.load(std::memory_order_acquire) == 0;
  }

  int wake_fd() const { return wake_fd_; }
  DropLedger& drops() { return drops_; }

  // A place reserved but not yet published also returns false, so the following poll may find
  // nothing and the caller comes round again.
  bool prepare_wait() {
    waiting_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (queued_.load(std::memory_order_relaxed) > 0 ||
        senders_.load(std::memory_order_relaxed) == 0) {
      waiting_.store(false, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  void finish_wait() {
    waiting_.store(false, std::memory_order_relaxed);
    std::uint64_t count = 0;
    // One read clears all accumulated wakes. With none pending the non-blocking read fails with
    // EAGAIN, which ends the loop.
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

 private:
  struct Slot {
    Channel channel = Channel::You;
    std::size_t size = 0;
    std::array<std::int16_t, kFrameSamples> samples{};
  };

  bool reserve_place() {
    std::size_t queued = queued_.load(std::memory_order_relaxed);
    // A failed exchange reloads `queued`, so the limit is checked again on each try.
    do {
      if (queued >= capacity_)
        return false;
    } while (!queued_.compare_exchange_weak(queued, queued + 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    return true;
  }

  void wake() {
    std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  const std::size_t capacity_;
  std::vector<Slot> slots_;
  IndexRing free_slots_;
  IndexRing ready_slots_;
  const int wake_fd_;
  alignas(64) std::atomic<std::size_t> queued_{0};
  // Starts at 1 for the sender made with the queue, whose constructor does not call `add_sender`.
  alignas(64) std::atomic<std::size_t> senders_{1};
  std::atomic<bool> receiver_alive_{true};
  std::atomic<bool> waiting_{false};
  alignas(64) DropLedger drops_;  // apart: written only while audio is being dropped
};

// ---- AudioItem ----

AudioItem::AudioItem(std::shared_ptr<QueueCore> core, std::uint32_t slot, Channel channel,
                     const std::int16_t* samples, std::size_t sample_count)
    : core_(std::move(core)),
      slot_(slot),
      channel_(channel),
      samples_(samples),
      sample_count_(sample_count) {}

AudioItem::AudioItem(AudioItem&& other) noexcept
    : core_(std::move(other.core_)),
      slot_(other.slot_),
      channel_(other.channel_),
      samples_(other.samples_),
      sample_count_(other.sample_count_) {}

AudioItem& AudioItem::operator=(AudioItem&& other) noexcept {
  if (this != &other) {
    // Returns the slot held so far before its index is overwritten.
    release();
    core_ = std::move(other.core_);
    slot_ = other.slot_;
    channel_ = other.channel_;
    samples_ = other.samples_;
    sample_count_ = other.sample_count_;
  }
  return *this;
}

AudioItem::~AudioItem() {
  release();
}

void AudioItem::release() {
  if (core_) {
    core_->give_back(slot_);
    core_.reset();
  }
}

// ---- AudioSender ----

AudioSender::AudioSender(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}

AudioSender::AudioSender(const AudioSender& other) : core_(other.core_) {
  if (core_)
    core_->add_sender();
}

AudioSender& AudioSender::operator=(const AudioSender& other) {
  // Without this check, a lone sender assigned to itself would count 1, 2, 1 and end up empty, and
  // the queue would never close.
  if (this != &other) {
    if (other.core_)
      other.core_->add_sender();
    release();
    core_ = other.core_;
  }
  return *this;
}

// The count moves along with the core, so it stays unchanged.
AudioSender::AudioSender(AudioSender&& other) noexcept : core_(std::move(other.core_)) {}

AudioSender& AudioSender::operator=(AudioSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

AudioSender::~AudioSender() {
  release();
}

void AudioSender::release() {
  if (core_) {
    // Must precede the reset, which may destroy the core.
    core_->remove_sender();
    core_.reset();
  }
}

bool AudioSender::try_send(Channel channel, std::span<const std::int16_t> samples) {
  return core_ && core_->try_send(channel, samples);
}

DropLedger& AudioSender::drops() const {
  return core_->drops();
}

// ---- AudioReceiver ----

AudioReceiver::AudioReceiver(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}

AudioReceiver& AudioReceiver::operator=(AudioReceiver&& other) noexcept {
  if (this != &other) {
    // Closes the queue held until now; its senders start dropping.
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

AudioReceiver::~AudioReceiver() {
  release();
}

void AudioReceiver::release() {
  if (core_) {
    core_->close_receiver();
    core_.reset();
  }
}

std::optional<AudioItem> AudioReceiver::try_receive() {
  std::uint32_t slot = 0;
  if (!core_ || !core_->take(slot))
    return std::nullopt;
  // No samples are copied: the slot stays out of the free ring until the item gives it back.
  return AudioItem(core_, slot, core_->channel(slot), core_->samples(slot), core_->size(slot));
}

bool AudioReceiver::closed() const {
  return !core_ || core_->closed();
}
int AudioReceiver::wake_fd() const {
  return core_ ? core_->wake_fd() : -1;
}
bool AudioReceiver::prepare_wait() {
  // An empty receiver returns false here and true from `closed`, so a polling loop ends instead of
  // waiting on descriptor -1.
  return core_ && core_->prepare_wait();
}
void AudioReceiver::finish_wait() {
  if (core_)
    core_->finish_wait();
}
DropLedger& AudioReceiver::drops() const {
  return core_->drops();
}

Result<std::pair<AudioSender, AudioReceiver>> make_audio_queue(std::size_t capacity) {
  // Non-blocking because `finish_wait` also reads when no wake was written.
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0)
    return fail(std::string("audio queue: eventfd failed: ") + std::strerror(errno));
  // A capacity of 0 becomes 1.
  auto core = std::make_shared<QueueCore>(std::max<std::size_t>(capacity, 1), wake_fd);
  return std::pair{AudioSender(core), AudioReceiver(core)};
}

}  // namespace vrn::queue
