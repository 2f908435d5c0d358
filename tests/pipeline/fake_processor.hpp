// A scripted echo canceller for pipeline tests: records what it is given,
// optionally rewrites capture blocks and fails every call. Lock-free, so it
// adds nothing to what the real-time checks see.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "aec/aec_processor.hpp"

namespace vrn::pipeline::testing {

class FakeProcessor : public aec::AecProcessor {
 public:
  explicit FakeProcessor(bool fail = false, float capture_gain = 0.5f)
      : fail_(fail), capture_gain_(capture_gain) {}

  Result<void> analyze_render(std::span<const float, aec::kBlockSamples> block) override {
    ++render_blocks;
    if (record) {
      rendered.insert(rendered.end(), block.begin(), block.end());
      calls += 'R';
    }
    return outcome();
  }
  Result<void> process_capture(std::span<float, aec::kBlockSamples> block) override {
    ++capture_blocks;
    if (record)
      calls += 'C';
    for (float& sample : block)
      sample *= capture_gain_;
    return outcome();
  }
  aec::AecStats stats() override { return {}; }
  Result<void> reinitialize() override { return {}; }

  std::atomic<std::size_t> render_blocks{0};
  std::atomic<std::size_t> capture_blocks{0};
  bool record = true;
  std::vector<float> rendered;
  std::string calls;  // 'R' per reference block, 'C' per microphone block, in call order

 private:
  Result<void> outcome() const {
    if (fail_)
      return fail("x");  // short text: no allocation
    return {};
  }
  bool fail_;
  float capture_gain_;
};

}  // namespace vrn::pipeline::testing
