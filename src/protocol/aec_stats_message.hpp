// The `aec_stats` message with the echo canceller's figures and the capture
// counters. Built from plain values so that this module needs no capture code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vrn::protocol {

struct AecStatsMessage {
  std::optional<double> erle = std::nullopt;  // dB
  std::optional<double> erl = std::nullopt;   // dB
  std::optional<std::uint32_t> delay_ms = std::nullopt;
  std::optional<double> residual = std::nullopt;  // likelihood, 0..1
  std::optional<double> residual_max = std::nullopt;
  std::uint64_t resets = 0;
  std::uint64_t gap_fills = 0;
  std::uint64_t route_rebuilds = 0;
};

// {"type":"aec_stats","erle":…,…,"route_rebuilds":…}: keys in this order, no
// spaces; figures with three decimals, `null` when absent or not finite.
std::string encode_aec_stats(const AecStatsMessage& stats);

}  // namespace vrn::protocol
