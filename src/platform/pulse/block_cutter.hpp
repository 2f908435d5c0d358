// Hands what a record stream read to its client in blocks of at most
// kMaxBlockSamplesPerChannel samples per channel, each placed on the stream's
// timeline by its own first sample, so that a backlog read in one go after a
// stall reaches the capture paths in sizes they handle without allocating.
//
// Event thread only; never allocates after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/pulse/timeline.hpp"

namespace vrn::platform::pulse {

struct RecordBlock {
  std::span<const float> samples;  // interleaved
  std::uint64_t first_sample;      // sample position on the stream's timeline
  std::int64_t start_ns;           // capture instant of the first sample, CLOCK_MONOTONIC
};

class BlockCutter {
 public:
  static constexpr std::size_t kMaxBlockSamplesPerChannel = 8192;

  explicit BlockCutter(std::uint8_t channels);

  // One read of `bytes` at `data`, handed over at `now_ns`: placed on
  // `timeline`, then passed to `on_block` piece by piece. Misaligned data is
  // copied into a buffer of one piece; trailing bytes short of one sample of
  // every channel are ignored.
  void deliver(const void* data, std::size_t bytes, Timeline& timeline, std::int64_t now_ns,
               const std::function<void(const RecordBlock&)>& on_block);

 private:
  std::uint8_t channels_;
  std::size_t stride_bytes_;  // one sample of every channel
  std::unique_ptr<float[]> scratch_;
};

}  // namespace vrn::platform::pulse
