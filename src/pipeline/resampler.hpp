// Resampler from a source rate to 16 kHz mono with a fixed input size: every
// call consumes exactly kChunkSamples mono samples and returns what that chunk
// produced. Filter state is kept between calls, so the concatenated output is
// one continuous 16 kHz signal. Backed by libsoxr.
//
// Owned by one thread. `process` neither allocates nor locks: the output
// buffer is sized when the resampler is made, and the library's own buffers
// are grown then too (see `create`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"

struct soxr;

namespace vrn::pipeline {

inline constexpr std::uint32_t kOutputRateHz = 16000;

class FixedInputResampler {
 public:
  // Small enough that every capture fragment (64 to 512 frames) ends on a
  // chunk's end, so no sample waits in a partial chunk for the next fragment.
  static constexpr std::size_t kChunkSamples = 64;

  // Fails with the library's text (or ours for a rate of 0).
  static Result<FixedInputResampler> create(std::uint32_t input_rate_hz);

  struct Output {
    std::span<const float> samples;  // valid until the next call
    const char* error = nullptr;     // static text from the library; null on success
    bool ok() const { return error == nullptr; }
  };
  Output process(std::span<const float, kChunkSamples> chunk);

  // Most 16 kHz samples one chunk can produce without the buffer growing.
  std::size_t max_output_per_chunk() const { return output_.size(); }

 private:
  struct Deleter {
    void operator()(soxr* resampler) const;
  };
  FixedInputResampler(std::unique_ptr<soxr, Deleter> resampler, std::size_t output_capacity);

  std::unique_ptr<soxr, Deleter> resampler_;
  std::vector<float> output_;
  // Output samples still to drop after priming, so the first real sample
  // lines up as it would in a fresh resampler.
  std::size_t prime_samples_to_drop_ = 0;
};

}  // namespace vrn::pipeline
