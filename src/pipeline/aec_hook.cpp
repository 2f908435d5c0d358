#include "pipeline/aec_hook.hpp"

#include <algorithm>
#include <utility>

#include "common/diag.hpp"
#include "pipeline/sample_conversion.hpp"

namespace vrn::pipeline {

using capture::aec::kBlockSamples;

AecHook::AecHook(capture::aec::AecHandle processor, AecRole role)
    : processor_(std::move(processor)), is_render_(role == AecRole::Render) {}

void AecHook::route(std::span<const float> samples_16k, std::vector<std::int16_t>& out16) {
  if (is_render_) {
    for (float sample : samples_16k)
      out16.push_back(to_i16(sample));
    stage_render(samples_16k);
  } else {
    stage_capture(samples_16k, out16);
  }
}

void AecHook::stage_render(std::span<const float> samples) {
  while (!samples.empty()) {
    if (!fill_block(samples))
      break;
    if (!processor_->analyze_render(staging_).ok()) {
      warn_once("AEC analyze_render_frame error \u2014 reference degraded");
    }
    staged_ = 0;
  }
}

void AecHook::stage_capture(std::span<const float> samples, std::vector<std::int16_t>& out16) {
  while (!samples.empty()) {
    if (!fill_block(samples))
      break;
    // Whatever the call left in the block is sent, cancelled or not.
    if (!processor_->process_capture(staging_).ok()) {
      warn_once("AEC process_capture_frame error \u2014 echo cancellation degraded");
    }
    for (float sample : staging_)
      out16.push_back(to_i16(sample));
    staged_ = 0;
  }
}

bool AecHook::fill_block(std::span<const float>& samples) {
  const std::size_t take = std::min(samples.size(), kBlockSamples - staged_);
  std::copy_n(samples.begin(), take, staging_.begin() + staged_);
  staged_ += take;
  samples = samples.subspan(take);
  return staged_ == kBlockSamples;
}

void AecHook::warn_once(const char* line) {
  if (warned_)
    return;
  warned_ = true;
  diag::line(line);
}

}  // namespace vrn::pipeline
