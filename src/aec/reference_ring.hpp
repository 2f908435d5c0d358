// The reference (system audio) on its way from the system-audio thread to the
// microphone thread, in 10 ms blocks that carry their capture time.
//
// Single producer, single consumer, fixed size: the one allocation is in the
// constructor. Each side updates only its own index after copying, and one
// slot is never used so that full and empty differ.
//
// Roles. `attach_producer` / `attach_consumer` (main thread, when a capture
// source is built) make the caller the one writer / reader; a source built
// later takes the role over, and a source that goes away hands it back to the
// one it took it from. A capture rebuild runs old and new sources side by side
// for a moment: a superseded side may finish the one block it is busy with,
// while the new side skips that call instead of waiting, so each index still
// has one writer at a time and nobody waits. Blocks written by a superseded
// producer are stale and read as such. Debug builds assert that each role
// holder writes or reads from one thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "aec/block.hpp"
#include "common/thread_role.hpp"

namespace vrn::aec {

class ReferenceRing {
 public:
  // 5.12 s: a sink with long buffers delivers in big bursts, and a stalled
  // microphone must not make the system-audio thread wait.
  static constexpr std::size_t kCapacityBlocks = 512;

  struct Block {
    std::int64_t start_ns = 0;  // capture time of the first sample, CLOCK_MONOTONIC
    std::uint32_t producer = 0;
    std::array<float, kBlockSamples> samples{};
  };

  ReferenceRing();
  ReferenceRing(const ReferenceRing&) = delete;
  ReferenceRing& operator=(const ReferenceRing&) = delete;

  // Main thread. Returns the new role's token; `release_*` hands the role
  // back to the token it was taken from if nobody took it over since.
  std::uint32_t attach_producer(std::uint32_t& previous);
  void release_producer(std::uint32_t token, std::uint32_t previous);
  std::uint32_t attach_consumer(std::uint32_t& previous);
  void release_consumer(std::uint32_t token, std::uint32_t previous);

  // Producer's thread. False (block dropped) when the ring is full or
  // `producer` is not the current writer.
  bool write(std::uint32_t producer, std::int64_t start_ns,
             std::span<const float, kBlockSamples> samples);

  // The consumer's access for one call: holds the read side while it lives.
  // `ok()` is false when `consumer` is not the current reader (or a
  // superseded reader is still finishing); the ring must then not be read.
  class Reader {
   public:
    Reader(ReferenceRing& ring, std::uint32_t consumer);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ok() const { return held_; }
    // `consumer` is no longer the reader: another source took the role.
    bool superseded() const { return superseded_; }
    bool empty() const;
    const Block& front() const;
    const Block& back() const;
    void pop();
    // Whether a block came from a superseded producer.
    bool stale(const Block& block) const;

   private:
    ReferenceRing& ring_;
    bool held_ = false;
    bool superseded_ = false;
    std::size_t read_ = 0;
    std::size_t write_ = 0;
    std::uint32_t producer_ = 0;
  };

 private:
  static constexpr std::size_t kSlots = kCapacityBlocks + 1;

  std::unique_ptr<Block[]> slots_;
  std::atomic<std::size_t> write_index_{0};
  std::atomic<std::size_t> read_index_{0};
  std::atomic<std::uint32_t> next_token_{1};
  std::atomic<std::uint32_t> producer_{0};
  std::atomic<std::uint32_t> consumer_{0};
  std::atomic<bool> writing_{false};
  std::atomic<bool> reading_{false};
  // Checked under `writing_` / `reading_`, keyed by the role's token.
  ThreadRole writer_thread_;
  ThreadRole reader_thread_;
};

}  // namespace vrn::aec
