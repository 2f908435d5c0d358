// The two voices of the device-change table: the far end and the user as
// sums of tones in separate bands, so that either one found in the other's
// channel is leakage. Each is a set of frequencies with no near-common
// period: no 64 ms stretch of a voice correlates with another stretch of it
// within 1.3 s by more than 0.7, so that following a capture through its
// source can never take one place for another (a set whose tones were
// nearly multiples of 9.7 Hz repeated itself every 103 ms at 0.95).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace vrn::test {

constexpr std::array<double, 12> kFarTones{219.7, 340.2, 400.4, 504.6, 607.5,  660.2,
                                           739.1, 820.7, 929.7, 990.9, 1096.1, 1176.8};
constexpr std::array<double, 12> kNearTones{1565.9, 1732.8, 1838.9, 1942.5, 2054.8, 2186.7,
                                            2333.9, 2484.8, 2562.6, 2670.2, 2764.6, 2927.9};

// `seconds` of the tones at `rate`, each at a random phase, at -6 dBFS peak.
inline std::vector<float> tones(std::span<const double> frequencies, double seconds,
                                std::uint32_t seed, std::uint32_t rate = 48000) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
  std::vector<double> phases;
  for (std::size_t i = 0; i < frequencies.size(); ++i)
    phases.push_back(phase(random));
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double sum = 0;
    for (std::size_t k = 0; k < frequencies.size(); ++k)
      sum += std::sin(2 * M_PI * frequencies[k] * static_cast<double>(i) / rate + phases[k]);
    samples[i] = static_cast<float>(0.5 * sum / static_cast<double>(frequencies.size()));
  }
  return samples;
}

}  // namespace vrn::test
