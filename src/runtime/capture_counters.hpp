// Process-wide capture counters and flags, shared by capture, the socket
// session and the conductor. Every access is relaxed: nothing else is
// published through them.
#pragma once

#include <atomic>
#include <cstdint>

namespace vrn::runtime {

inline std::atomic<std::uint64_t> GAP_FILLS{0};
inline std::atomic<bool> AEC_RESET_REQUESTED{false};
inline std::atomic<std::uint64_t> RESETS{0};
inline std::atomic<std::uint64_t> ROUTE_REBUILDS{0};
inline std::atomic<bool> ROUTE_CHANGED{false};

// Session start: zero the counters and clear the flags, in this order.
inline void reset_for_new_session() {
  GAP_FILLS.store(0, std::memory_order_relaxed);
  RESETS.store(0, std::memory_order_relaxed);
  ROUTE_REBUILDS.store(0, std::memory_order_relaxed);
  AEC_RESET_REQUESTED.store(false, std::memory_order_relaxed);
  ROUTE_CHANGED.store(false, std::memory_order_relaxed);
}

}  // namespace vrn::runtime
