// Process-wide capture counters and flags, shared by capture, the socket
// session and the conductor. Every access is relaxed: nothing else is
// published through them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/channel.hpp"

namespace vrn::runtime {

inline std::atomic<std::uint64_t> GAP_FILLS{0};
inline std::atomic<bool> AEC_RESET_REQUESTED{false};
inline std::atomic<std::uint64_t> RESETS{0};
inline std::atomic<std::uint64_t> ROUTE_REBUILDS{0};
inline std::atomic<bool> ROUTE_CHANGED{false};

// 16 kHz samples per channel that a capture took but had not sent as a
// frame when it was stopped (at a rebuild or the session's end). A rebuild
// reports its share as audio lost at the change.
inline std::array<std::atomic<std::uint64_t>, 2> UNSENT_AT_STOP{};
inline std::atomic<std::uint64_t>& unsent_at_stop(Channel channel) {
  return UNSENT_AT_STOP[channel == Channel::You ? 0 : 1];
}

// The devices behind a raised ROUTE_CHANGED, so that a rebuild replaces only
// their captures and the other channel keeps its running stream.
inline constexpr std::uint8_t kOutputRoute = 1;
inline constexpr std::uint8_t kInputRoute = 2;
inline constexpr std::uint8_t kBothRoutes = kOutputRoute | kInputRoute;
inline std::atomic<std::uint8_t> CHANGED_ROUTES{0};

// Any thread: notes the changed devices, then raises ROUTE_CHANGED.
inline void raise_route_change(std::uint8_t routes) {
  CHANGED_ROUTES.fetch_or(routes, std::memory_order_relaxed);
  ROUTE_CHANGED.store(true, std::memory_order_release);
}

// Main thread: lowers ROUTE_CHANGED and returns the devices it stood for; 0
// when it was down. A flag raised with no device named (by a caller that
// only knows that something changed) stands for both.
inline std::uint8_t take_route_change() {
  if (!ROUTE_CHANGED.exchange(false, std::memory_order_acquire))
    return 0;
  const std::uint8_t routes = CHANGED_ROUTES.exchange(0, std::memory_order_relaxed);
  return routes != 0 ? routes : kBothRoutes;
}

// Session start: zero the counters and clear the flags, in this order.
inline void reset_for_new_session() {
  GAP_FILLS.store(0, std::memory_order_relaxed);
  RESETS.store(0, std::memory_order_relaxed);
  ROUTE_REBUILDS.store(0, std::memory_order_relaxed);
  for (auto& unsent : UNSENT_AT_STOP)
    unsent.store(0, std::memory_order_relaxed);
  AEC_RESET_REQUESTED.store(false, std::memory_order_relaxed);
  ROUTE_CHANGED.store(false, std::memory_order_relaxed);
  CHANGED_ROUTES.store(0, std::memory_order_relaxed);
}

}  // namespace vrn::runtime
