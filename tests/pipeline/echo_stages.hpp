// Both stages of one echo path around a scripted canceller, as a session's
// two pipelines hold them, and ways to feed them whole blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "aec/echo_path.hpp"
#include "fake_processor.hpp"
#include "pipeline/ordered_canceller.hpp"
#include "pipeline/reference_stager.hpp"

namespace vrn::pipeline::testing {

inline constexpr std::int64_t kMs = 1'000'000;
inline constexpr std::size_t kBlock = aec::kBlockSamples;

inline std::vector<float> ramp(std::size_t count, float offset = 0.0f) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = offset + static_cast<float>(i % 1000) / 1000.0f;
  return values;
}

inline aec::EchoPathHandle path_around(std::shared_ptr<FakeProcessor> processor) {
  return std::make_shared<aec::EchoPath>(std::move(processor));
}

// Feeds whole 10 ms blocks from `from_ms` up to `to_ms`, each as it ends.
inline void feed(OrderedCanceller& canceller, std::int64_t from_ms, std::int64_t to_ms,
                 std::vector<std::int16_t>& out16, float offset = 0.0f) {
  const std::vector<float> block = ramp(kBlock, offset);
  for (std::int64_t ms = from_ms; ms < to_ms; ms += 10)
    canceller.route(block, ms * kMs, (ms + 10) * kMs, out16);
}
inline void feed(ReferenceStager& stager, std::int64_t from_ms, std::int64_t to_ms,
                 float offset = 0.0f) {
  const std::vector<float> block = ramp(kBlock, offset);
  for (std::int64_t ms = from_ms; ms < to_ms; ms += 10)
    stager.stage(block, ms * kMs);
}

struct EchoStages {
  std::shared_ptr<FakeProcessor> processor = std::make_shared<FakeProcessor>();
  aec::EchoPathHandle path = path_around(processor);
  ReferenceStager render{path};
  OrderedCanceller capture{path};
  std::vector<std::int16_t> near_out;
};

}  // namespace vrn::pipeline::testing
