#include "signal_match.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vrn::test {
namespace {

std::vector<float> resample(const std::vector<float>& samples, double from, double to) {
  std::vector<float> out(static_cast<std::size_t>(samples.size() * to / from) + 16);
  std::size_t written = 0;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(from, to, 1, samples.data(), samples.size(), nullptr, out.data(), out.size(),
               &written, nullptr, &quality, nullptr);
  out.resize(written);
  return out;
}

constexpr float kOnsetLevel = 0.01f;
constexpr std::ptrdiff_t kSearch = 256;

std::ptrdiff_t onset(std::span<const float> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > kOnsetLevel)
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Correlation of reference[i] with captured[i + lag] over their overlap.
double correlation_at(std::span<const float> captured, std::span<const float> reference,
                      std::ptrdiff_t lag) {
  double cross = 0, energy_c = 0, energy_r = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + lag;
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(captured.size()))
      continue;
    double c = captured[static_cast<std::size_t>(j)], r = reference[i];
    cross += c * r;
    energy_c += c * c;
    energy_r += r * r;
  }
  if (energy_c == 0 || energy_r == 0)
    return 0;
  return cross / std::sqrt(energy_c * energy_r);
}

}  // namespace

double best_correlation(std::span<const float> captured, std::span<const float> reference) {
  std::ptrdiff_t captured_onset = onset(captured), reference_onset = onset(reference);
  if (captured_onset < 0 || reference_onset < 0)
    return 0;
  std::ptrdiff_t centre = captured_onset - reference_onset;
  double best = 0;
  for (std::ptrdiff_t lag = centre - kSearch; lag <= centre + kSearch; ++lag) {
    double value = correlation_at(captured, reference, lag);
    if (value > best)
      best = value;
  }
  return best;
}

double correlation_with_48k_source(const std::vector<float>& captured,
                                   const std::vector<float>& source_48k) {
  constexpr std::size_t kPhases = 12;
  std::vector<float> fine = resample(source_48k, 48000, 16000.0 * kPhases);
  double best = 0;
  for (std::size_t phase = 0; phase < kPhases; ++phase) {
    std::vector<float> shifted(phase, 0.0f);
    shifted.insert(shifted.end(), fine.begin(), fine.end());
    best = std::max(best, best_correlation(captured, resample(shifted, 16000.0 * kPhases, 16000)));
  }
  return best;
}

}  // namespace vrn::test
