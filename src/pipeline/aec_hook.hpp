// Routes a pipeline's 16 kHz stream through the session's echo canceller in
// 10 ms blocks. In the render role (system audio) the samples go to the
// service unaltered at once and are then analysed as the reference; in the
// capture role (microphone) whole blocks are echo-cancelled in place before
// they are converted.
//
// Owned by its pipeline's thread. `route` never allocates or locks beyond
// what the processor itself does; on the first failing call of its lifetime it
// writes one diagnostic line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/aec/aec_processor.hpp"

namespace vrn::pipeline {

enum class AecRole { Render, Capture };

class AecHook {
 public:
  AecHook(capture::aec::AecHandle processor, AecRole role);

  // Appends the converted samples of `samples_16k` (capture role: those of
  // every completed block) to `out16`, in time order.
  void route(std::span<const float> samples_16k, std::vector<std::int16_t>& out16);

  // Samples waiting for their block to fill; fewer than a block.
  std::size_t staged_samples() const { return staged_; }

 private:
  void stage_render(std::span<const float> samples);
  void stage_capture(std::span<const float> samples, std::vector<std::int16_t>& out16);
  // Moves samples from the front of `samples` into the staging block;
  // true when the block is complete.
  bool fill_block(std::span<const float>& samples);
  void warn_once(const char* line);

  capture::aec::AecHandle processor_;
  std::array<float, capture::aec::kBlockSamples> staging_{};
  std::size_t staged_ = 0;
  bool is_render_;
  bool warned_ = false;
};

}  // namespace vrn::pipeline
