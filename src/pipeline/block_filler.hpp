// Cuts a 16 kHz stream into the echo canceller's 10 ms blocks, each with the
// capture time of its first sample. Fixed size; never allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "aec/block.hpp"

namespace vrn::pipeline {

class BlockFiller {
 public:
  // Moves samples from the front of `samples` into the block and advances
  // `start_ns` (the capture time of the first of `samples`) past them; true
  // when the block is complete. A complete block stays until `restart`.
  bool fill(std::span<const float>& samples, std::int64_t& start_ns) {
    if (samples.empty())
      return false;
    if (filled_ == 0)
      start_ns_ = start_ns;
    const std::size_t take = std::min(samples.size(), aec::kBlockSamples - filled_);
    std::copy_n(samples.begin(), take, block_.begin() + filled_);
    filled_ += take;
    samples = samples.subspan(take);
    start_ns += static_cast<std::int64_t>(take) * kSampleNs;
    return filled_ == aec::kBlockSamples;
  }
  void restart() { filled_ = 0; }

  const std::array<float, aec::kBlockSamples>& block() const { return block_; }
  std::int64_t start_ns() const { return start_ns_; }
  // Samples in the block so far.
  std::size_t filled() const { return filled_; }

 private:
  static constexpr std::int64_t kSampleNs =
      aec::kBlockNs / static_cast<std::int64_t>(aec::kBlockSamples);

  std::array<float, aec::kBlockSamples> block_{};
  std::size_t filled_ = 0;
  std::int64_t start_ns_ = 0;
};

}  // namespace vrn::pipeline
