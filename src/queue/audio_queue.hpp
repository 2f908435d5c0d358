// The bounded audio queue between the two capture paths and the socket task.
//
// Producers (the tap's I/O thread and the microphone callback) call
// `AudioSender::try_send`, which never locks, allocates or waits: an item
// that finds the queue full or closed is dropped. Sample storage for every
// item is reserved when the queue is made; an item taken by the consumer
// returns its storage when it is destroyed. The queue closes for the consumer
// when the last sender is released, and for the producers when the receiver
// is released.
//
// The single consumer waits for the next item on an event descriptor (an
// eventfd) from its own event loop, so no producer ever takes a lock to wake it.
//
// Both ends reach the queue's drop ledger (`drops`): what the producers drop
// because the queue is full or closed, and what the consumer drops because
// it has nowhere to send it, is counted there, per queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "queue/drop_ledger.hpp"

namespace vrn::queue {

inline constexpr std::size_t kFrameSamples = 4096;
inline constexpr std::size_t kAudioQueueCapacity = 64;

class QueueCore;
class AudioReceiver;

// One item taken from the queue. Move-only; its samples go back to the
// queue's storage when it is destroyed. Consumer thread only.
class AudioItem {
 public:
  AudioItem(AudioItem&& other) noexcept;
  AudioItem& operator=(AudioItem&& other) noexcept;
  AudioItem(const AudioItem&) = delete;
  AudioItem& operator=(const AudioItem&) = delete;
  ~AudioItem();

  Channel channel() const { return channel_; }
  std::span<const std::int16_t> samples() const { return {samples_, sample_count_}; }

 private:
  friend class AudioReceiver;
  AudioItem(std::shared_ptr<QueueCore> core, std::uint32_t slot, Channel channel,
            const std::int16_t* samples, std::size_t sample_count);
  void release();

  std::shared_ptr<QueueCore> core_;
  std::uint32_t slot_ = 0;
  Channel channel_ = Channel::You;
  const std::int16_t* samples_ = nullptr;
  std::size_t sample_count_ = 0;
};

// A sending end. Copying makes a new sender (do that off the real-time
// threads); the queue closes for the consumer when the last one is gone.
class AudioSender {
 public:
  AudioSender(const AudioSender& other);
  AudioSender& operator=(const AudioSender& other);
  AudioSender(AudioSender&& other) noexcept;
  AudioSender& operator=(AudioSender&& other) noexcept;
  ~AudioSender();

  // Any thread, real-time safe. Copies at most kFrameSamples samples into
  // reserved storage; returns false, dropping the item, when the queue is
  // full or its receiver is gone.
  bool try_send(Channel channel, std::span<const std::int16_t> samples);

  // The queue's drop ledger; any thread, real-time safe. Not on a sender
  // that was moved from.
  DropLedger& drops() const;

 private:
  friend Result<std::pair<AudioSender, AudioReceiver>> make_audio_queue(std::size_t);
  explicit AudioSender(std::shared_ptr<QueueCore> core);
  void release();

  std::shared_ptr<QueueCore> core_;
};

// The receiving end; one consumer thread at a time. Releasing it closes the
// queue for the producers.
class AudioReceiver {
 public:
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&& other) noexcept;
  AudioReceiver(const AudioReceiver&) = delete;
  AudioReceiver& operator=(const AudioReceiver&) = delete;
  ~AudioReceiver();

  // The oldest item, or nothing when the queue is empty at this moment.
  std::optional<AudioItem> try_receive();

  // True once every sender is gone and every item has been taken.
  bool closed() const;

  // Waiting: call `prepare_wait`; when it returns true, wait until
  // `wake_fd()` is readable, then call `finish_wait` and poll again. When it
  // returns false an item or the close is already there: poll at once.
  int wake_fd() const;
  bool prepare_wait();
  void finish_wait();

  // The queue's drop ledger. Not on a receiver that was moved from.
  DropLedger& drops() const;

 private:
  friend Result<std::pair<AudioSender, AudioReceiver>> make_audio_queue(std::size_t);
  explicit AudioReceiver(std::shared_ptr<QueueCore> core);
  void release();

  std::shared_ptr<QueueCore> core_;
};

// A new queue holding at most `capacity` items. Allocates all storage now;
// fails when the wake-up descriptor cannot be made (descriptor limit).
Result<std::pair<AudioSender, AudioReceiver>> make_audio_queue(
    std::size_t capacity = kAudioQueueCapacity);

}  // namespace vrn::queue
