/*
 * Notes each call in a slot claimed from storage of fixed size, then forwards it and returns the
 * inner canceller's result.
 */
#include "aec-timing/call_log.hpp"

#include <time.h>

#include <algorithm>

namespace vrn::tools::aec_timing {

CallLog::CallLog(aec::AecHandle inner, std::size_t capacity)
    : inner_(std::move(inner)), calls_(capacity) {}

void CallLog::note(bool render, const float* block) {
  // The atomic add gives each call its own slot, so relaxed order is enough here. Calls past the
  // capacity go unlogged but are still forwarded.
  const std::size_t slot = claimed_.fetch_add(1, std::memory_order_relaxed);
  if (slot >= calls_.size())
    return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  CancellerCall& call = calls_[slot];
  call.render = render;
  call.monotonic_ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                      static_cast<std::uint64_t>(now.tv_nsec);
  std::copy_n(block, kCancellerBlock, call.block.begin());
}

Result<void> CallLog::analyze_render(std::span<const float, aec::kBlockSamples> block) {
  note(true, block.data());
  return inner_->analyze_render(block);
}

Result<void> CallLog::process_capture(std::span<float, aec::kBlockSamples> block) {
  // Must come first: processing changes the block in place.
  note(false, block.data());
  return inner_->process_capture(block);
}

std::vector<CancellerCall> CallLog::calls() const {
  // The claim counter keeps rising past the capacity, hence the minimum.
  const std::size_t count = std::min(claimed_.load(std::memory_order_acquire), calls_.size());
  return {calls_.begin(), calls_.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace vrn::tools::aec_timing
