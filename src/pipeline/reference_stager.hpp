// Stages the `Them` pipeline's 16 kHz stream in the echo path's reference
// ring: 10 ms blocks with their capture time, for the microphone thread's
// OrderedCanceller (pipeline/ordered_canceller.hpp). It never calls the
// canceller and leaves the samples themselves to the pipeline, which sends
// them unaltered at once.
//
// Built on the main thread, where it takes the ring's producer role over
// (aec/reference_ring.hpp); destroying it hands the role back. Afterwards
// owned by its pipeline's thread, where `stage` never allocates, locks or
// waits.
#pragma once

#include <cstdint>
#include <span>

#include "aec/echo_path.hpp"
#include "pipeline/block_filler.hpp"

namespace vrn::pipeline {

class ReferenceStager {
 public:
  explicit ReferenceStager(aec::EchoPathHandle path);
  ReferenceStager(ReferenceStager&&) noexcept = default;
  ReferenceStager& operator=(ReferenceStager&&) = delete;
  ReferenceStager(const ReferenceStager&) = delete;
  ~ReferenceStager();

  // Writes every block `samples_16k` completes to the ring. `start_ns` is the
  // capture time of the first sample (CLOCK_MONOTONIC).
  void stage(std::span<const float> samples_16k, std::int64_t start_ns);

  // Samples waiting for their block to fill; fewer than a block.
  std::size_t staged_samples() const { return block_.filled(); }

 private:
  aec::EchoPathHandle path_;  // null once moved from
  std::uint32_t token_ = 0;
  std::uint32_t previous_token_ = 0;
  BlockFiller block_;
};

}  // namespace vrn::pipeline
