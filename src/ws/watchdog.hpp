// The echo-canceller watchdog's rule, one statistics tick at a time. The
// canceller is reinitialised when the capture side asked for it, or when its
// statistics show echo on two ticks in a row and the last reinitialisation
// is at least a cool-down ago. The caller reads the clock and acts.
#pragma once

#include <chrono>
#include <cstdint>

#include "aec/aec_processor.hpp"
#include "ws/wall_clock.hpp"

namespace vrn::ws {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds cooldown) : cooldown_(cooldown) {}

  // One tick: this tick's statistics snapshot, whether a reinitialisation
  // was requested since the previous tick, and the wall-clock time now.
  // True when the canceller must be reinitialised at this tick.
  bool on_tick(const aec::AecStats& stats, bool forced, WallTime now);

  // The canceller is not cancelling: its echo return loss enhancement is at
  // most 1 dB while the recent maximum of the residual echo likelihood is at
  // least 0.85. A missing or NaN figure meets neither bound.
  static bool shows_echo(const aec::AecStats& stats);

 private:
  std::chrono::milliseconds cooldown_;
  std::uint32_t echo_ticks_ = 0;  // consecutive ticks that showed echo
  WallTime last_reinit_{};        // the epoch: never reinitialised
};

}  // namespace vrn::ws
