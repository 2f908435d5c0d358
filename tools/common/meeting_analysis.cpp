/*
 * Aligns three received recordings to the two played tracks, sorts 50 ms windows of track time
 * into echo only, near end only and double talk, and turns the sums of each class into dB figures.
 * find_offset aligns in two stages, first on 10 ms envelopes and then on the waveforms.
 * analyse_meeting needs all three offsets before it reads a window, because each stream is indexed
 * through its own offset. Activity is judged on the played tracks, not on the recordings, so
 * leftover echo cannot change the class of a window. One window index addresses both tracks, which
 * relies on their having started together.
 */
#include "common/meeting_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vrn::tools {
namespace {

constexpr std::size_t kEnvelopeBlock = 160;  // 10 ms
// Minimum part of the track that must overlap the stream for a lag to count.
constexpr double kMinOverlap = 0.25;
// find_offset applies this twice, to the best envelope correlation and again to the waveform
// correlation.
constexpr double kMinCorrelation = 0.3;
// Activity: a window within this many dB of the track's loudest window.
constexpr double kActiveBelowPeakDb = 35.0;
// Around near-end speech (and after far-end speech, for the echo tail) a
// window is not clean: covers the start skew of the two tracks and the tail.
constexpr std::size_t kGuardWindows = 6;  // 300 ms
// Quantisation noise of 16-bit samples, so that a silent output gives a
// finite figure.
constexpr double kNoiseFloorPerSample = 1.0 / 12.0;
// Makes a mean square of 32768 squared read 0 dBFS; a full-scale sine therefore reads about -3.
constexpr double kFullScaleSquared = 32768.0 * 32768.0;

// RMS of each whole block. A shorter remainder is dropped: 16100 samples give 100 blocks and the
// last 100 samples are ignored.
std::vector<double> envelope(Samples samples) {
  std::vector<double> blocks(samples.size() / kEnvelopeBlock);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    double sum = 0;
    for (std::size_t i = 0; i < kEnvelopeBlock; ++i) {
      const double x = samples[b * kEnvelopeBlock + i];
      sum += x * x;
    }
    blocks[b] = std::sqrt(sum / kEnvelopeBlock);
  }
  return blocks;
}

// Pearson correlation of a[i] and b[i + lag] over their overlap.
double correlation_at(const std::vector<double>& a, const std::vector<double>& b,
                      std::int64_t lag) {
  // Keeps both i and i + lag in range. With 100 blocks in a, 80 in b and a lag of -10, i runs from
  // 10 to 89.
  const std::int64_t begin = std::max<std::int64_t>(0, -lag);
  const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(a.size()),
                                                  static_cast<std::int64_t>(b.size()) - lag);
  // A short overlap can correlate by chance. The result -1 means unusable: find_offset starts its
  // best at -1 and wants strictly more, so such a lag cannot win. A track of 400 blocks needs 100
  // in common.
  if (end - begin < static_cast<std::int64_t>(kMinOverlap * static_cast<double>(a.size()))) {
    return -1;
  }
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::int64_t i = begin; i < end; ++i) {
    const double x = a[static_cast<std::size_t>(i)], y = b[static_cast<std::size_t>(i + lag)];
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  const double n = static_cast<double>(end - begin);
  const double cov = sab - sa * sb / n;
  const double var = (saa - sa * sa / n) * (sbb - sb * sb / n);
  // The product is not positive when either side is constant, such as silence, where a correlation
  // is undefined.
  return var > 0 ? cov / std::sqrt(var) : -1;
}

// Does no range check; begin must not be negative and begin + count must stay within samples.
double energy(Samples samples, std::int64_t begin, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = samples[static_cast<std::size_t>(begin) + i];
    sum += x * x;
  }
  return sum;
}

// The lower limit of 1e-10 turns digital silence into -100 dB instead of minus infinity.
double dbfs(double energy_sum, std::size_t count) {
  return 10 *
         std::log10(std::max(energy_sum / static_cast<double>(count) / kFullScaleSquared, 1e-10));
}

// Both arguments must be above zero. analyse_meeting sees to that by adding the noise floor or by
// testing the sum first.
double ratio_db(double numerator, double denominator) {
  return 10 * std::log10(numerator / denominator);
}

// Whole windows of `stream` that map onto track window `w`, or nothing.
bool window_inside(Samples stream, std::int64_t offset, std::size_t w) {
  // With an offset of 200, window 2 starts at stream sample 1800 and needs 2600 samples. With an
  // offset of -200, window 0 would start before the stream and is rejected, while window 1 starts
  // at 600.
  const std::int64_t begin = offset + static_cast<std::int64_t>(w * kWindowSamples);
  return begin >= 0 && begin + static_cast<std::int64_t>(kWindowSamples) <=
                           static_cast<std::int64_t>(stream.size());
}

// The threshold follows the track's own peak, so its playback level does not matter: with the
// loudest window at -20 dBFS, windows above -55 count as active. A partial window at the end is
// left out.
std::vector<bool> active_windows(Samples track) {
  const std::size_t windows = track.size() / kWindowSamples;
  std::vector<double> levels(windows);
  for (std::size_t w = 0; w < windows; ++w) {
    levels[w] = dbfs(energy(track, static_cast<std::int64_t>(w * kWindowSamples), kWindowSamples),
                     kWindowSamples);
  }
  const double peak = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  std::vector<bool> active(windows);
  for (std::size_t w = 0; w < windows; ++w)
    active[w] = levels[w] > peak - kActiveBelowPeakDb;
  return active;
}

// Active windows widened by the guard on both sides.
std::vector<bool> busy_windows(const std::vector<bool>& active) {
  std::vector<bool> busy(active.size());
  for (std::size_t w = 0; w < active.size(); ++w) {
    if (!active[w])
      continue;
    // The test prevents unsigned wrap-around near the start. Window 10 marks 4 to 16, and window 3
    // marks from 0.
    const std::size_t from = w > kGuardWindows ? w - kGuardWindows : 0;
    const std::size_t to = std::min(active.size(), w + kGuardWindows + 1);
    for (std::size_t v = from; v < to; ++v)
      busy[v] = true;
  }
  return busy;
}

// Sum of stream[offset + i] * track[i] over one window.
double inner_with_track(Samples stream, std::int64_t offset, Samples track, std::size_t w) {
  // Neither index is checked here: window_inside must have accepted this offset and window, and w
  // must be a whole window of the track.
  double sum = 0;
  for (std::size_t i = w * kWindowSamples; i < (w + 1) * kWindowSamples; ++i) {
    sum += static_cast<double>(
               stream[static_cast<std::size_t>(offset + static_cast<std::int64_t>(i))]) *
           track[i];
  }
  return sum;
}

}  // namespace

// A positive offset means the track begins that far into the stream. If it begins at sample 3250,
// the envelopes should peak near block 20, which is sample 3200, and the second stage then tries
// 3040 to 3360 one by one.
Result<Alignment> find_offset(Samples track, Samples stream, std::int64_t max_lag_samples) {
  const std::vector<double> track_env = envelope(track);
  const std::vector<double> stream_env = envelope(stream);
  const auto max_lag_blocks = max_lag_samples / static_cast<std::int64_t>(kEnvelopeBlock);
  double best = -1;
  std::int64_t best_blocks = 0;
  for (std::int64_t lag = -max_lag_blocks; lag <= max_lag_blocks; ++lag) {
    const double c = correlation_at(track_env, stream_env, lag);
    if (c > best) {
      best = c;
      best_blocks = lag;
    }
  }
  // Also the way out when no lag had enough overlap, since best is then still -1.
  if (best < kMinCorrelation) {
    return fail("no lag where the stream follows the track (best correlation " +
                std::to_string(best) + ")");
  }
  // Refine to the sample on the waveforms, within one envelope block, and
  // require the waveforms themselves to match: envelopes of unrelated speech
  // can line up by chance.
  const std::int64_t centre = best_blocks * static_cast<std::int64_t>(kEnvelopeBlock);
  const std::int64_t reach = static_cast<std::int64_t>(kEnvelopeBlock);
  // Products of 16-bit samples are at most 2^30, so a 64-bit sum stays exact for billions of
  // terms. Starting from the minimum lets the first lag win even with a negative sum.
  std::int64_t best_sum = std::numeric_limits<std::int64_t>::min();
  std::int64_t best_lag = centre;
  // The sums are compared without normalising; the overlap changes by at most one sample per step,
  // so its length hardly favours any lag.
  for (std::int64_t lag = centre - reach; lag <= centre + reach; ++lag) {
    const std::int64_t begin = std::max<std::int64_t>(0, -lag);
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(track.size()),
                                                    static_cast<std::int64_t>(stream.size()) - lag);
    std::int64_t sum = 0;
    for (std::int64_t i = begin; i < end; ++i) {
      sum += std::int64_t{track[static_cast<std::size_t>(i)]} *
             stream[static_cast<std::size_t>(i + lag)];
    }
    if (sum > best_sum) {
      best_sum = sum;
      best_lag = lag;
    }
  }
  // Recomputes the overlap of the winning lag so that both energies cover exactly the samples
  // behind best_sum.
  const std::int64_t begin = std::max<std::int64_t>(0, -best_lag);
  const std::int64_t end = std::min<std::int64_t>(
      static_cast<std::int64_t>(track.size()), static_cast<std::int64_t>(stream.size()) - best_lag);
  const double track_energy = energy(track, begin, static_cast<std::size_t>(end - begin));
  const double stream_energy =
      energy(stream, begin + best_lag, static_cast<std::size_t>(end - begin));
  // The lower limit of 1 avoids dividing by zero: over a silent overlap the result is 0, which the
  // next test rejects.
  const double waveform_correlation =
      static_cast<double>(best_sum) / std::sqrt(std::max(track_energy * stream_energy, 1.0));
  if (waveform_correlation < kMinCorrelation) {
    return fail("the stream's waveform does not follow the track (correlation " +
                std::to_string(waveform_correlation) + ")");
  }
  return Alignment{best_lag, waveform_correlation};
}

Result<MeetingFigures> analyse_meeting(const MeetingInput& input) {
  MeetingFigures figures;
  const auto max_lag = static_cast<std::int64_t>(std::max(
      {input.them.size(), input.you.size(), input.raw_mic.size(), input.far_track.size()}));
  // `Them` is matched to the far end, while `You` and the raw microphone are both matched to the
  // near end. Any alignment that fails ends the analysis, as no window can be compared without all
  // three offsets.
  auto them_offset = find_offset(input.far_track, input.them, max_lag);
  if (!them_offset)
    return fail("Them against the far-end track: " + them_offset.error());
  auto you_offset = find_offset(input.near_track, input.you, max_lag);
  if (!you_offset)
    return fail("You against the near-end track: " + you_offset.error());
  auto raw_offset = find_offset(input.near_track, input.raw_mic, max_lag);
  if (!raw_offset)
    return fail("raw microphone against the near-end track: " + raw_offset.error());
  figures.them_offset = them_offset->offset;
  figures.you_offset = you_offset->offset;
  figures.raw_mic_offset = raw_offset->offset;

  const std::vector<bool> far_active = active_windows(input.far_track);
  const std::vector<bool> near_active = active_windows(input.near_track);
  const std::vector<bool> far_busy = busy_windows(far_active);
  const std::vector<bool> near_busy = busy_windows(near_active);
  const std::size_t windows = std::min(far_active.size(), near_active.size());
  // If the first active far-end window is number 40, it starts at 2 s, and with the default 3 s
  // the converged figures begin at 5 s. With no active window the iterator is the end, which
  // places the limit past the last window.
  const auto first_far = std::find(far_active.begin(), far_active.end(), true);
  const double converged_from_s =
      static_cast<double>(first_far - far_active.begin()) * kWindowSamples / kAnalysisRateHz +
      input.convergence_s;

  // Noise energy of a whole window, about 66.7. A raw sum of 6.67 million against a silent `You`
  // then gives about 50 dB instead of a division by zero.
  const double floor = kNoiseFloorPerSample * kWindowSamples;
  double echo_raw = 0, echo_you = 0, echo_raw_all = 0, echo_you_all = 0, echo_them = 0;
  double near_raw = 0, near_you = 0;
  double dt_you_near = 0, dt_raw_near = 0;
  std::size_t echo_windows = 0, echo_windows_all = 0, near_windows = 0, dt_windows = 0;
  for (std::size_t w = 0; w < windows; ++w) {
    // A window missing from one recording is dropped for all three, so the ratios always compare
    // the same moments. It gets no row either.
    if (!window_inside(input.them, figures.them_offset, w) ||
        !window_inside(input.you, figures.you_offset, w) ||
        !window_inside(input.raw_mic, figures.raw_mic_offset, w)) {
      continue;
    }
    const auto at = [w](std::int64_t offset) {
      return offset + static_cast<std::int64_t>(w * kWindowSamples);
    };
    const double them = energy(input.them, at(figures.them_offset), kWindowSamples);
    const double you = energy(input.you, at(figures.you_offset), kWindowSamples) + floor;
    const double raw = energy(input.raw_mic, at(figures.raw_mic_offset), kWindowSamples) + floor;
    WindowRow row{static_cast<double>(w * kWindowSamples) / kAnalysisRateHz,
                  dbfs(them, kWindowSamples), dbfs(raw, kWindowSamples), dbfs(you, kWindowSamples),
                  std::nullopt};
    // The guards leave some windows in no class. If the near end is active only in window 20, it
    // is busy from 14 to 26; far-end activity in window 15 then counts nowhere but still gets a
    // row, while in window 20 it is double talk.
    if (far_active[w] && !near_busy[w]) {
      row.erle_db = ratio_db(raw, you);
      // Energies are summed and divided once at the end, so loud windows weigh more than they
      // would in a mean of the per-window dB values.
      echo_raw_all += raw;
      echo_you_all += you;
      ++echo_windows_all;
      if (row.seconds >= converged_from_s) {
        echo_raw += raw;
        echo_you += you;
        echo_them += them;
        ++echo_windows;
      }
    } else if (near_active[w] && !far_busy[w]) {
      near_raw += raw;
      near_you += you;
      ++near_windows;
    } else if (near_active[w] && far_active[w]) {
      // The products keep their sign and add up over all double-talk windows, so echo unrelated to
      // the near-end track tends to cancel out.
      dt_you_near += inner_with_track(input.you, figures.you_offset, input.near_track, w);
      dt_raw_near += inner_with_track(input.raw_mic, figures.raw_mic_offset, input.near_track, w);
      ++dt_windows;
    }
    figures.rows.push_back(row);
  }
  figures.echo_only_seconds = static_cast<double>(echo_windows * kWindowSamples) / kAnalysisRateHz;
  figures.double_talk_seconds = static_cast<double>(dt_windows * kWindowSamples) / kAnalysisRateHz;
  // With no window in a class its figure stays empty, which differs from a measured 0 dB.
  if (echo_windows > 0) {
    figures.erle_db = ratio_db(echo_raw, echo_you);
    if (echo_them > 0)
      figures.echo_path_db = ratio_db(echo_raw, echo_them);
  }
  if (echo_windows_all > 0)
    figures.erle_all_db = ratio_db(echo_raw_all, echo_you_all);
  // The output is on top here, opposite to the echo figures: 0 dB means the speech passed
  // unchanged, and negative values mean loss.
  if (near_windows > 0)
    figures.near_kept_db = ratio_db(near_you, near_raw);
  // The near-end part of a mixture is its projection on the near-end track;
  // its gain in `You` against the raw microphone is what survived.
  if (dt_windows > 0 && dt_raw_near > 0 && dt_you_near > 0) {
    // The factor is 20 because a projection scales with amplitude, not energy; the track's own
    // energy would divide both and cancels. Half the gain gives about -6 dB.
    figures.double_talk_kept_db = 20 * std::log10(dt_you_near / dt_raw_near);
  }
  return figures;
}

}  // namespace vrn::tools
