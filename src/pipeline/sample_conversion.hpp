// The one float to 16-bit conversion every path to the service uses.
#pragma once

#include <cmath>
#include <cstdint>

namespace vrn::pipeline {

// Clamps to -1 ... 1, scales by 32767 in single precision and truncates toward
// zero, so full-scale negative is -32767 and -32768 never occurs. NaN gives 0.
inline std::int16_t to_i16(float sample) {
  if (std::isnan(sample))
    return 0;
  const float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

}  // namespace vrn::pipeline
