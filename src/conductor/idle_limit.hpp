// How long the helper may sit without a meeting before it quits by itself.
#pragma once

#include <cstdint>

namespace vrn::conductor {

inline constexpr std::uint64_t kDefaultIdleQuitSecs = 900;

// `VRN_IDLE_QUIT_SECS` when it is an unsigned decimal integer (one optional
// leading "+", then digits only, at most 2^64 - 1), else 900. Read anew on
// every call.
std::uint64_t idle_quit_secs();

}  // namespace vrn::conductor
