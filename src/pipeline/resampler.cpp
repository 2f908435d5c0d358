#include "pipeline/resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace vrn::pipeline {
namespace {

// Medium quality, linear phase: flat to 7 kHz (-0.05 dB), images below
// -115 dB, with half the hold-back of the high-quality recipe at 96 kHz and
// above. 16-bit output does not need the 20-bit recipe.
constexpr unsigned long kQualityRecipe = SOXR_MQ;
// The library convolves in blocks of its largest transform and hands its
// output over a block at a time. With its default (2^17) a 48 kHz stream came
// out in bursts of 525 samples (33 ms), and how long a sample waited in the
// resampler depended on where the burst edges fell: the microphone then
// waited up to two of the graph's periods longer for its reference in one
// run in six. With 2^10 the bursts are about 184 samples (12 ms) at 44.1 to
// 192 kHz; the filter, and with it the response, is the same.
constexpr unsigned kLargestTransformLog2 = 10;

// The library grows its internal queues while it runs, now and then even
// after minutes (measured at 88.2 to 384 kHz: a growth at chunk 36 to 316 of
// 1024 samples). At creation, one large burst of silence grows every queue
// beyond what single chunks ever need (measured: no growth in 20 minutes of
// noise at 8 to 384 kHz), then single chunks size our output buffer. All of
// this off the audio thread.
constexpr std::size_t kBurstSamples = std::size_t{1} << 16;
constexpr std::size_t kMaxBurstOutputSamples = std::size_t{1} << 20;
constexpr std::size_t kMinSingleChunkSamples = std::size_t{1} << 16;
constexpr double kMinPrimeSeconds = 0.5;
constexpr std::size_t kMaxWholePrimeSamples = std::size_t{1} << 20;
constexpr std::size_t kChunkSamples = FixedInputResampler::kChunkSamples;

// Chunks' worth of silence in the burst; fewer at rates so low that the
// burst's output would be huge.
std::size_t burst_chunk_count(std::uint32_t input_rate_hz) {
  return std::min<std::size_t>(kBurstSamples,
                               kMaxBurstOutputSamples * input_rate_hz / kOutputRateHz) /
         kChunkSamples;
}

// Chunks of silence to prime with in all: enough for the burst and the
// single chunks, and where it costs little a count whose 16 kHz length is a
// whole number of samples, so that dropping it leaves no fractional offset
// (48 kHz: multiples of 3 chunks, 44.1 kHz: of 441).
std::size_t prime_chunk_count(std::uint32_t input_rate_hz) {
  const std::size_t minimum = std::max(
      burst_chunk_count(input_rate_hz) + kMinSingleChunkSamples / kChunkSamples,
      static_cast<std::size_t>(std::ceil(kMinPrimeSeconds * input_rate_hz / kChunkSamples)));
  const std::uint64_t whole_step =
      input_rate_hz /
      std::gcd<std::uint64_t>(input_rate_hz, kChunkSamples * std::uint64_t{kOutputRateHz});
  const std::size_t whole = (minimum + whole_step - 1) / whole_step * whole_step;
  return whole * kChunkSamples <= kMaxWholePrimeSamples ? whole : minimum;
}

std::size_t expected_output_per_chunk(std::uint32_t input_rate_hz) {
  return static_cast<std::size_t>(
      std::ceil(static_cast<double>(kChunkSamples) * kOutputRateHz / input_rate_hz));
}

// Feeds `count` mono samples and collects everything they produce into
// `output`, which grows (allocating) only if the library yields more than it
// holds.
FixedInputResampler::Output resample_into(soxr* resampler, const float* input, std::size_t count,
                                          std::vector<float>& output) {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    std::size_t input_done = 0;
    std::size_t outputdone = 0;
    soxr_error_t error =
        soxr_process(resampler, input + consumed, count - consumed, &input_done,
                     output.data() + produced, output.size() - produced, &outputdone);
    if (error != nullptr)
      return {{}, error};
    consumed += input_done;
    produced += outputdone;
    if (consumed == count && produced < output.size())
      break;
    if (produced == output.size()) {
      // More output than it holds: grow rather than hold samples back or
      // lose them.
      output.resize(output.size() * 2);
    } else if (input_done == 0 && outputdone == 0) {
      return {{}, "resampler made no progress"};
    }
  }
  return {std::span<const float>(output.data(), produced), nullptr};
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
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_large_dft_size = kLargestTransformLog2;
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
  const std::size_t burst_chunks = burst_chunk_count(input_rate_hz);
  const std::vector<float> silence(burst_chunks * kChunkSamples + kChunkSamples, 0.0f);
  std::size_t primed_output = 0;
  {
    std::vector<float> burst_output(2 * burst_chunks * expected_output_per_chunk(input_rate_hz) +
                                    2048);
    const Output output = resample_into(resampler.resampler_.get(), silence.data(),
                                        burst_chunks * kChunkSamples, burst_output);
    if (!output.ok())
      return fail(std::string("resampler: ") + output.error);
    primed_output += output.samples.size();
  }
  for (std::size_t chunk = burst_chunks; chunk < prime_chunks; ++chunk) {
    const Output output =
        resample_into(resampler.resampler_.get(), silence.data(), kChunkSamples, resampler.output_);
    if (!output.ok())
      return fail(std::string("resampler: ") + output.error);
    primed_output += output.samples.size();
  }
  // The library aligns a fresh stream's output with its input; dropping what
  // the silence should have produced but has not yet restores that alignment.
  const auto primed_ideal = static_cast<std::size_t>(std::llround(
      static_cast<double>(prime_chunks * kChunkSamples) * kOutputRateHz / input_rate_hz));
  resampler.prime_samples_to_drop_ =
      primed_ideal > primed_output ? primed_ideal - primed_output : 0;
  return resampler;
}

FixedInputResampler::Output FixedInputResampler::process(
    std::span<const float, kChunkSamples> chunk) {
  Output output = resample_into(resampler_.get(), chunk.data(), chunk.size(), output_);
  if (!output.ok() || prime_samples_to_drop_ == 0)
    return output;
  const std::size_t dropped = std::min(prime_samples_to_drop_, output.samples.size());
  prime_samples_to_drop_ -= dropped;
  output.samples = output.samples.subspan(dropped);
  return output;
}

}  // namespace vrn::pipeline
