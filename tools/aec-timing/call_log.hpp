// An echo canceller that logs every render and capture call (time and block,
// before processing) and passes it on to the real one. Storage for the whole
// run is taken up front; the audio threads only claim a slot with one atomic
// add and copy the block, so logging does not change their timing.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "aec/aec_processor.hpp"
#include "common/canceller_timing.hpp"

namespace vrn::tools::aec_timing {

class CallLog : public aec::AecProcessor {
 public:
  CallLog(aec::AecHandle inner, std::size_t capacity);

  Result<void> analyze_render(std::span<const float, aec::kBlockSamples> block) override;
  Result<void> process_capture(std::span<float, aec::kBlockSamples> block) override;
  aec::AecStats stats() override { return inner_->stats(); }
  Result<void> reinitialize() override { return inner_->reinitialize(); }

  // The calls in the order they claimed their slots. Call once the audio
  // threads have stopped.
  std::vector<CancellerCall> calls() const;

 private:
  void note(bool render, const float* block);

  aec::AecHandle inner_;
  std::vector<CancellerCall> calls_;
  std::atomic<std::size_t> claimed_{0};
};

}  // namespace vrn::tools::aec_timing
