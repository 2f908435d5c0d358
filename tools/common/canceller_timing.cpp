/*
 * Rebuilds the reference and microphone streams from the logged calls, then measures the echo
 * delay and the reference's lead from them. One pass over the calls joins the blocks, tracks runs
 * and imbalance, and notes how many reference blocks preceded each microphone block. Three-second
 * microphone windows are then matched against the reference, and the median lag of the
 * well-matched ones turns those counts into leads. The order of the calls carries all the timing
 * here; their timestamps are not read.
 */
#include "common/canceller_timing.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vrn::tools {
namespace {

// 3 s, or 48000 samples: 300 microphone blocks.
constexpr std::size_t kWindowSamples = 3 * 16000;
// Windows where the microphone is this close to a delayed reference copy are
// echo only; the lag is taken from them.
constexpr double kEchoOnlyCorrelation = 0.9;
constexpr std::size_t kSettleCalls = 2 * 100;  // 2 s of microphone blocks

struct WindowLag {
  std::int64_t lag;
  double correlation;
};

// Tries each lag from 0 to max_lag and keeps the one with the largest plain product sum; on a tie
// the smaller lag stays. The caller must make sure that a whole window of microphone samples
// follows `from`.
WindowLag best_lag(const std::vector<float>& reference, const std::vector<float>& mic,
                   std::size_t from, std::int64_t max_lag) {
  double best = -INFINITY;
  std::int64_t best_lag = 0;
  for (std::int64_t lag = 0; lag <= max_lag; ++lag) {
    double sum = 0;
    for (std::size_t i = from; i < from + kWindowSamples; ++i) {
      const std::int64_t r = static_cast<std::int64_t>(i) - lag;
      if (r >= 0 && r < static_cast<std::int64_t>(reference.size())) {
        sum += static_cast<double>(mic[i]) * reference[static_cast<std::size_t>(r)];
      }
    }
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  // Energies are summed over just the samples that have a reference partner at the chosen lag, as
  // the product sum was, so a window reaching before the reference's start is not marked down for
  // the missing part.
  double reference_energy = 0, mic_energy = 0;
  for (std::size_t i = from; i < from + kWindowSamples; ++i) {
    const std::int64_t r = static_cast<std::int64_t>(i) - best_lag;
    if (r >= 0 && r < static_cast<std::int64_t>(reference.size())) {
      reference_energy += static_cast<double>(reference[static_cast<std::size_t>(r)]) *
                          reference[static_cast<std::size_t>(r)];
      mic_energy += static_cast<double>(mic[i]) * mic[i];
    }
  }
  const double norm = std::sqrt(reference_energy * mic_energy);
  // A silent window has no energy to divide by and counts as uncorrelated.
  return {best_lag, norm > 0 ? best / norm : 0};
}

// Rounds the rank down: 301 values at p 0.5 give index 150. The list must not be empty, or size()
// - 1 wraps around.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

std::optional<TimingFigures> analyse_calls(std::span<const CancellerCall> calls,
                                           std::int64_t max_lag_samples) {
  std::vector<float> reference, mic;
  std::vector<std::size_t> references_before_mic_block;
  TimingFigures figures;
  std::size_t render_run = 0, capture_run = 0;
  std::int64_t imbalance_min = 0, imbalance_max = 0;
  bool imbalance_seen = false;
  for (const CancellerCall& call : calls) {
    if (call.render) {
      reference.insert(reference.end(), call.block.begin(), call.block.end());
      capture_run = 0;
      figures.longest_render_run = std::max(figures.longest_render_run, ++render_run);
      continue;
    }
    mic.insert(mic.end(), call.block.begin(), call.block.end());
    // Blocks are counted at the moment of the call, so reference that arrives later does not count
    // for this microphone block.
    references_before_mic_block.push_back(reference.size() / kCancellerBlock);
    figures.longest_capture_run = std::max(figures.longest_capture_run, ++capture_run);
    if (references_before_mic_block.size() > kSettleCalls) {
      // The current microphone block is included, so strict reference-microphone alternation gives
      // 0 and one extra reference call gives 1.
      const auto imbalance = static_cast<std::int64_t>(reference.size() / kCancellerBlock) -
                             static_cast<std::int64_t>(references_before_mic_block.size());
      imbalance_min = imbalance_seen ? std::min(imbalance_min, imbalance) : imbalance;
      imbalance_max = imbalance_seen ? std::max(imbalance_max, imbalance) : imbalance;
      imbalance_seen = true;
      // The reference calls since the last microphone call are the run just ended.
      if (render_run != 1 && ++figures.pairing_changes <= kListedPairingChanges) {
        // The time is where this block starts: the 201st microphone block, the first one checked,
        // lies at 200 * 160 / 16000 = 2 s. Later changes are still counted once the list is full.
        figures.first_pairing_changes_s.push_back(
            static_cast<double>(references_before_mic_block.size() - 1) * kCancellerBlock / 16000);
      }
    }
    // Cleared only after the pairing check above has read it.
    render_run = 0;
  }
  figures.imbalance_min = imbalance_min;
  figures.imbalance_max = imbalance_max;

  std::vector<WindowLag> echo_windows;
  // A last stretch shorter than a window is left out.
  for (std::size_t from = 0; from + kWindowSamples <= mic.size(); from += kWindowSamples) {
    const WindowLag window = best_lag(reference, mic, from, max_lag_samples);
    if (window.correlation >= kEchoOnlyCorrelation) {
      echo_windows.push_back(window);
      figures.echo_windows.push_back({static_cast<double>(from) / 16000, window.lag});
    }
  }
  if (echo_windows.empty())
    return std::nullopt;
  // Sorts the local copy by lag; the windows in `figures` stay in time order.
  std::sort(echo_windows.begin(), echo_windows.end(),
            [](const WindowLag& a, const WindowLag& b) { return a.lag < b.lag; });
  const WindowLag& median = echo_windows[echo_windows.size() / 2];
  figures.echo_lag_samples = median.lag;
  figures.echo_correlation = median.correlation;

  // Microphone block k needs the reference up to the sample that its newest
  // echo sample came from; what had arrived is every reference block so far.
  std::vector<double> leads_ms;
  std::size_t echo_first = 0;
  // With a lag of 800 samples, block 10 needs reference up to 11 * 160 - 1 - 800 = 959. Eleven
  // reference blocks reach sample 1759, a lead of 50 ms; five reach only 799, a lead of -10 ms,
  // and the echo came first.
  for (std::size_t k = 0; k < references_before_mic_block.size(); ++k) {
    const auto needed =
        static_cast<std::int64_t>((k + 1) * kCancellerBlock) - 1 - figures.echo_lag_samples;
    const auto arrived =
        static_cast<std::int64_t>(references_before_mic_block[k] * kCancellerBlock) - 1;
    leads_ms.push_back(static_cast<double>(arrived - needed) / 16.0);
    if (arrived < needed)
      ++echo_first;
  }
  std::sort(leads_ms.begin(), leads_ms.end());
  // The list cannot be empty: an echo-only window takes at least 300 microphone blocks.
  figures.lead_min_ms = leads_ms.front();
  figures.lead_p1_ms = percentile(leads_ms, 0.01);
  figures.lead_median_ms = percentile(leads_ms, 0.5);
  figures.lead_max_ms = leads_ms.back();
  figures.echo_first_share = static_cast<double>(echo_first) / static_cast<double>(leads_ms.size());
  return figures;
}

}  // namespace vrn::tools
