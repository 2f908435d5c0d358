// How the reference and the microphone reached the echo canceller: from a log
// of its calls in the order they were made, the delay of the echo in the
// microphone stream and, for every microphone block, how far ahead of its
// echo the reference had arrived (negative: the echo came first and cannot
// be cancelled).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vrn::tools {

inline constexpr std::size_t kCancellerBlock = 160;  // 10 ms at 16 kHz

struct CancellerCall {
  bool render = false;  // reference block; otherwise a microphone block
  std::uint64_t monotonic_ns = 0;
  std::array<float, kCancellerBlock> block{};  // as handed in, before processing
};

struct EchoWindow {
  double start_s;  // in the microphone stream
  std::int64_t lag_samples;
};

inline constexpr std::size_t kListedPairingChanges = 5;

struct TimingFigures {
  // Echo in microphone sample i is reference sample i - echo_lag_samples
  // (the median over the echo-only windows, listed in time order).
  std::int64_t echo_lag_samples = 0;
  std::vector<EchoWindow> echo_windows;
  double echo_correlation = 0;  // of the windows the lag was taken from
  // Reference lead at each microphone block, ms.
  double lead_min_ms = 0;
  double lead_p1_ms = 0;
  double lead_median_ms = 0;
  double lead_max_ms = 0;
  double echo_first_share = 0;  // microphone blocks whose reference came later
  // Reference calls minus microphone calls, over the run after its first 2 s.
  std::int64_t imbalance_min = 0;
  std::int64_t imbalance_max = 0;
  // Longest runs of consecutive calls of one kind.
  std::size_t longest_render_run = 0;
  std::size_t longest_capture_run = 0;
  // Microphone calls after the first 2 s that did not follow exactly one
  // reference call since the previous microphone call, and where the first
  // of them lie in the microphone stream (s).
  std::size_t pairing_changes = 0;
  std::vector<double> first_pairing_changes_s;
};

// Nothing when the log holds no stretch where the microphone follows the
// reference (no echo to measure).
std::optional<TimingFigures> analyse_calls(std::span<const CancellerCall> calls,
                                           std::int64_t max_lag_samples);

}  // namespace vrn::tools
