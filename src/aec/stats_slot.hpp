// Hands the canceller's latest statistics from the microphone thread to any
// reader without a lock: a sequence lock over atomic words. The writer never
// waits; a reader retries while a write is in progress.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "aec/aec_processor.hpp"

namespace vrn::aec {

class StatsSlot {
 public:
  // One writer at a time (the capture thread). Real-time safe.
  void publish(const AecStats& stats);
  // Any thread. Nothing until the first publish.
  std::optional<AecStats> read() const;

 private:
  static constexpr std::size_t kFields = 5;
  std::atomic<std::uint64_t> sequence_{0};  // odd while a write is in progress
  std::atomic<std::uint32_t> present_{0};   // one bit per field
  std::array<std::atomic<std::uint64_t>, kFields> values_{};
};

}  // namespace vrn::aec
