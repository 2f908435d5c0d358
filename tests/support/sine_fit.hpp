// The sine of a known frequency that best fits a signal (least squares), to
// measure what a conversion did to a test tone.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <ranges>

namespace vrn::test {

// Amplitude, offset (in samples, positive: late) and signal-to-residual ratio
// of the best fit.
struct SineFit {
  double amplitude;
  double offset_samples;
  double snr_db;
};

// The best-fitting sine of `hz` in `samples` (taken at `rate_hz`) from index
// `first` on.
template <std::ranges::random_access_range Samples>
SineFit fit_sine(const Samples& samples, std::size_t first, double hz, double rate_hz) {
  const double step = 2 * std::numbers::pi * hz / rate_hz;
  const std::size_t size = std::ranges::size(samples);
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t m = first; m < size; ++m) {
    const double s = std::sin(step * m), c = std::cos(step * m);
    ss += s * s, sc += s * c, cc += c * c, ys += samples[m] * s, yc += samples[m] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, residual = 0;
  for (std::size_t m = first; m < size; ++m) {
    const double fitted = a * std::sin(step * m) + b * std::cos(step * m);
    signal += fitted * fitted;
    residual += (samples[m] - fitted) * (samples[m] - fitted);
  }
  // a sin(x) + b cos(x) = A sin(x + phi): a late signal has phi < 0.
  return {std::hypot(a, b), -std::atan2(b, a) / step, 10 * std::log10(signal / residual)};
}

}  // namespace vrn::test
