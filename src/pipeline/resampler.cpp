#include "pipeline/resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>

namespace vrn::pipeline {
namespace {

// Medium quality, linear phase: flat to 7 kHz (-0.05 dB), images below
// -115 dB, with half the hold-back of the high-quality recipe at 96 kHz and
// above (measured ~21 ms mean, ~38 ms worst at 48 kHz). 16-bit output does not
// need the 20-bit recipe.
constexpr unsigned long kQualityRecipe = SOXR_MQ;

// The library grows its internal queues during its first chunks (measured:
// up to ~30 chunks at 192 kHz, ~5 at 48 kHz). Running silence through it at
// creation does that growth off the audio thread.
constexpr std::size_t kMinPrimeChunks = 64;
constexpr double kMinPrimeSeconds = 0.5;
constexpr std::size_t kMaxWholePrimeChunks = 1024;

// Chunks of silence to prime with: at least the minimum, and where it costs
// little a count whose 16 kHz length is a whole number of samples, so that
// dropping it leaves no fractional offset (48 kHz: multiples of 3 chunks,
// 44.1 kHz: of 441).
std::size_t prime_chunk_count(std::uint32_t input_rate_hz) {
  const std::size_t minimum = std::max(
      kMinPrimeChunks, static_cast<std::size_t>(std::ceil(kMinPrimeSeconds * input_rate_hz /
                                                          FixedInputResampler::kChunkFrames)));
  const std::uint64_t whole_step =
      input_rate_hz / std::gcd<std::uint64_t>(input_rate_hz, FixedInputResampler::kChunkFrames *
                                                                 std::uint64_t{kOutputRateHz});
  const std::size_t whole = (minimum + whole_step - 1) / whole_step * whole_step;
  return whole <= kMaxWholePrimeChunks ? whole : minimum;
}

std::size_t expected_output_per_chunk(std::uint32_t input_rate_hz) {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(FixedInputResampler::kChunkFrames) *
                                            kOutputRateHz / input_rate_hz));
}

}  // namespace

void FixedInputResampler::Deleter::operator()(soxr* resampler) const {
  soxr_delete(resampler);
}

FixedInputResampler::FixedInputResampler(std::unique_ptr<soxr, Deleter> resampler,
                                         std::size_t output_capacity)
    : resampler_(std::move(resampler)), output_(output_capacity) {}

Result<FixedInputResampler> FixedInputResampler::create(std::uint32_t input_rate_hz) {
  if (input_rate_hz == 0)
    return fail("resampler: input rate of 0 Hz");
  soxr_error_t error = nullptr;
  const soxr_quality_spec_t quality = soxr_quality_spec(kQualityRecipe, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::unique_ptr<soxr, Deleter> handle(
      soxr_create(input_rate_hz, kOutputRateHz, 1, &error, nullptr, &quality, &runtime));
  if (handle == nullptr || error != nullptr) {
    return fail(std::string("resampler: ") + (error != nullptr ? error : "not created"));
  }

  // Output comes in the library's own blocks, so one chunk may yield well
  // above the average; priming below grows the buffer if this is too small.
  FixedInputResampler resampler(std::move(handle),
                                2 * expected_output_per_chunk(input_rate_hz) + 2048);

  const std::size_t prime_chunks = prime_chunk_count(input_rate_hz);
  const std::array<float, kChunkFrames> silence{};
  std::size_t primed_output = 0;
  for (std::size_t chunk = 0; chunk < prime_chunks; ++chunk) {
    const Output output = resampler.run(silence.data(), silence.size());
    if (!output.ok())
      return fail(std::string("resampler: ") + output.error);
    primed_output += output.samples.size();
  }
  // The library aligns a fresh stream's output with its input; dropping what
  // the silence should have produced but has not yet restores that alignment.
  const auto primed_ideal = static_cast<std::size_t>(std::llround(
      static_cast<double>(prime_chunks * kChunkFrames) * kOutputRateHz / input_rate_hz));
  resampler.prime_samples_to_drop_ =
      primed_ideal > primed_output ? primed_ideal - primed_output : 0;
  return resampler;
}

FixedInputResampler::Output FixedInputResampler::process(
    std::span<const float, kChunkFrames> chunk) {
  Output output = run(chunk.data(), chunk.size());
  if (!output.ok() || prime_samples_to_drop_ == 0)
    return output;
  const std::size_t dropped = std::min(prime_samples_to_drop_, output.samples.size());
  prime_samples_to_drop_ -= dropped;
  output.samples = output.samples.subspan(dropped);
  return output;
}

FixedInputResampler::Output FixedInputResampler::run(const float* input, std::size_t frames) {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    std::size_t input_done = 0;
    std::size_t output_done = 0;
    soxr_error_t error =
        soxr_process(resampler_.get(), input + consumed, frames - consumed, &input_done,
                     output_.data() + produced, output_.size() - produced, &output_done);
    if (error != nullptr)
      return {{}, error};
    consumed += input_done;
    produced += output_done;
    if (consumed == frames && produced < output_.size())
      break;
    if (produced == output_.size()) {
      // More output than ever seen in priming: grow (allocates) rather than
      // hold samples back or lose them.
      output_.resize(output_.size() * 2);
    } else if (input_done == 0 && output_done == 0) {
      return {{}, "resampler made no progress"};
    }
  }
  return {std::span<const float>(output_.data(), produced), nullptr};
}

}  // namespace vrn::pipeline
