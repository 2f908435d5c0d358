// The unit the echo canceller works in, on both sides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrn::aec {

// Samples per canceller block: 10 ms at 16 kHz mono.
inline constexpr std::size_t kBlockSamples = 160;
inline constexpr std::int64_t kBlockNs = 10'000'000;

}  // namespace vrn::aec
