#include "support/signal_match.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

namespace vrn::test {
namespace {

std::vector<float> resample(const std::vector<float>& samples, double from, double to) {
  std::vector<float> out(static_cast<std::size_t>(samples.size() * to / from) + 16);
  std::size_t written = 0;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(from, to, 1, samples.data(), samples.size(), nullptr, out.data(), out.size(),
               &written, nullptr, &quality, nullptr);
  out.resize(written);
  return out;
}

constexpr float kOnsetLevel = 0.01f;
constexpr std::ptrdiff_t kSearch = 256;

std::ptrdiff_t onset(std::span<const float> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > kOnsetLevel)
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Correlation of reference[i] with captured[i + lag] over their overlap.
double correlation_at(std::span<const float> captured, std::span<const float> reference,
                      std::ptrdiff_t lag) {
  double cross = 0, energy_c = 0, energy_r = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + lag;
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(captured.size()))
      continue;
    double c = captured[static_cast<std::size_t>(j)], r = reference[i];
    cross += c * r;
    energy_c += c * c;
    energy_r += r * r;
  }
  if (energy_c == 0 || energy_r == 0)
    return 0;
  return cross / std::sqrt(energy_c * energy_r);
}

// The source at 16 kHz, delayed by 0, 1, ... 11 twelfths of a 16 kHz sample:
// the server may start the capture anywhere between two 16 kHz samples, and
// a PipeWire graph also moves a stream by fractions of one.
constexpr std::ptrdiff_t kPhases = 12;

std::vector<std::vector<float>> phases_at_16k(const std::vector<float>& source_48k) {
  const double fine_rate = 16000.0 * kPhases;
  const std::vector<float> fine = resample(source_48k, 48000, fine_rate);
  std::vector<std::vector<float>> phases;
  for (std::ptrdiff_t phase = 0; phase < kPhases; ++phase) {
    std::vector<float> shifted(static_cast<std::size_t>(phase), 0.0f);
    shifted.insert(shifted.end(), fine.begin(), fine.end());
    phases.push_back(resample(shifted, fine_rate, 16000));
  }
  return phases;
}

constexpr std::size_t kWindow = 1024;      // 64 ms
constexpr double kSoundRms = 0.01;         // a window below this is not followed
constexpr double kCopy = 0.99;             // correlation of a window that is a copy
constexpr float kSilentLevel = 3e-3f;      // -50 dBFS: the resampler rings into a silence
constexpr std::ptrdiff_t kMinSilence = 8;  // 0.5 ms; the tones never stay this quiet
// How far into a silence the resampler's ringing reaches from each edge, so
// that those samples read as sound: a 256-sample quantum at 48 kHz is 85 1/3
// samples at 16 kHz, of which about 71 read as silent.
constexpr std::ptrdiff_t kRinging = 8;
constexpr std::ptrdiff_t kFirstSearch = 4096;
constexpr std::ptrdiff_t kFollowSearch = 512;
constexpr std::ptrdiff_t kJitter = 3;   // twelfths of a sample a stream may drift
constexpr std::ptrdiff_t kEdge = 4800;  // 0.3 s at the source's start and end

std::ptrdiff_t last_sound(std::span<const float> samples) {
  for (std::size_t i = samples.size(); i-- > 0;) {
    if (std::fabs(samples[i]) > kOnsetLevel)
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

double rms(std::span<const float> samples) {
  double energy = 0;
  for (float sample : samples)
    energy += double(sample) * sample;
  return samples.empty() ? 0 : std::sqrt(energy / static_cast<double>(samples.size()));
}

struct SilentRun {
  std::ptrdiff_t start, length;
};

std::vector<SilentRun> silent_runs(std::span<const float> samples) {
  std::vector<SilentRun> runs;
  std::ptrdiff_t start = -1;
  const auto size = static_cast<std::ptrdiff_t>(samples.size());
  for (std::ptrdiff_t i = 0; i <= size; ++i) {
    const bool silent = i < size && std::fabs(samples[static_cast<std::size_t>(i)]) < kSilentLevel;
    if (silent && start < 0)
      start = i;
    if (!silent && start >= 0) {
      if (i - start >= kMinSilence)
        runs.push_back({start, i - start});
      start = -1;
    }
  }
  return runs;
}

// Silent samples of `runs` inside [begin, end).
std::ptrdiff_t silence_between(const std::vector<SilentRun>& runs, std::ptrdiff_t begin,
                               std::ptrdiff_t end) {
  std::ptrdiff_t total = 0;
  for (const auto& run : runs)
    total += std::max<std::ptrdiff_t>(
        0, std::min(end, run.start + run.length) - std::max(begin, run.start));
  return total;
}

// As silence_between, with the ringing at both edges of each silence that
// lies inside [begin, end): the most source that those silences can stand in
// for.
std::ptrdiff_t silence_with_ringing_between(const std::vector<SilentRun>& runs,
                                            std::ptrdiff_t begin, std::ptrdiff_t end) {
  std::ptrdiff_t total = silence_between(runs, begin, end);
  for (const auto& run : runs) {
    if (run.start >= begin && run.start + run.length <= end)
      total += 2 * kRinging;
  }
  return total;
}

struct Found {
  double correlation = 0;
  std::ptrdiff_t offset = 0;  // twelfths of a sample
};

// The best placement of the capture window `piece` (starting at capture
// index `start`) in the source, with capture[j] = phase[j - lag] for lags in
// [low, high]: the integer lag on the undelayed source first, then the phase
// around it.
Found best_placement(std::span<const float> piece, std::ptrdiff_t start,
                     const std::vector<std::vector<float>>& phases, std::ptrdiff_t low,
                     std::ptrdiff_t high) {
  auto at = [&](std::size_t phase, std::ptrdiff_t lag) {
    const std::ptrdiff_t from = start - lag;
    const auto& source = phases[phase];
    if (from < 0 || from + static_cast<std::ptrdiff_t>(piece.size()) >
                        static_cast<std::ptrdiff_t>(source.size()))
      return 0.0;
    return correlation_at(std::span(source).subspan(static_cast<std::size_t>(from), piece.size()),
                          piece, 0);
  };
  Found best;
  std::ptrdiff_t best_lag = low;
  for (std::ptrdiff_t lag = low; lag <= high; ++lag) {
    if (const double value = at(0, lag); value > best.correlation) {
      best.correlation = value;
      best_lag = lag;
    }
  }
  best.offset = best_lag * kPhases;
  for (std::ptrdiff_t lag = best_lag - 1; lag <= best_lag + 1; ++lag) {
    for (std::size_t phase = 0; phase < phases.size(); ++phase) {
      if (const double value = at(phase, lag); value > best.correlation) {
        best.correlation = value;
        best.offset = lag * kPhases + static_cast<std::ptrdiff_t>(phase);
      }
    }
  }
  return best;
}

}  // namespace

double best_correlation(std::span<const float> captured, std::span<const float> reference) {
  std::ptrdiff_t captured_onset = onset(captured), reference_onset = onset(reference);
  if (captured_onset < 0 || reference_onset < 0)
    return 0;
  std::ptrdiff_t centre = captured_onset - reference_onset;
  double best = 0;
  for (std::ptrdiff_t lag = centre - kSearch; lag <= centre + kSearch; ++lag) {
    double value = correlation_at(captured, reference, lag);
    if (value > best)
      best = value;
  }
  return best;
}

double correlation_with_48k_source(const std::vector<float>& captured,
                                   const std::vector<float>& source_48k) {
  double best = 0;
  for (const auto& phase : phases_at_16k(source_48k))
    best = std::max(best, best_correlation(captured, phase));
  return best;
}

Placement placement_in_48k_source(const std::vector<float>& captured,
                                  const std::vector<float>& source_48k) {
  Placement placement;
  const auto phases = phases_at_16k(source_48k);
  const std::span<const float> source = phases[0];
  const std::ptrdiff_t source_onset = onset(source);
  const std::ptrdiff_t captured_onset = onset(captured);
  if (source_onset < 0 || captured_onset < 0) {
    placement.fault = "no sound in the source or in the capture";
    return placement;
  }
  const std::ptrdiff_t source_end = last_sound(source) + 1;
  const auto silences = silent_runs(captured);
  auto text = [](std::ptrdiff_t samples) {
    return std::to_string(static_cast<double>(samples) / 16000.0) + " s";
  };

  struct Placed {
    std::ptrdiff_t start;   // capture index of the window
    std::ptrdiff_t offset;  // capture time minus source time, twelfths of a sample
  };
  std::optional<Placed> first, last;
  std::optional<std::ptrdiff_t> broken_at;  // the first window of a break
  double worst_break = 1;
  const auto window = static_cast<std::ptrdiff_t>(kWindow);
  const auto end = static_cast<std::ptrdiff_t>(captured.size());
  for (std::ptrdiff_t start = 0; start + window <= end; start += window) {
    const std::span<const float> piece =
        std::span(captured).subspan(static_cast<std::size_t>(start), kWindow);
    if (start < captured_onset || rms(piece) < kSoundRms ||
        silence_between(silences, start, start + window) > 0)
      continue;
    // A window that runs past the source's start or end is no whole copy.
    if (last) {
      const std::ptrdiff_t from = start - last->offset / kPhases;
      if (from < source_onset || from + window > source_end)
        continue;
    }
    // Where to look: near the onsets for the first window, then from just
    // before the last placement to as much later as the silence in between.
    const std::ptrdiff_t silent_since_last =
        last ? silence_with_ringing_between(silences, last->start, start + window) : 0;
    std::ptrdiff_t low, high;
    if (!last) {
      const std::ptrdiff_t centre = captured_onset - source_onset;
      low = centre - kFirstSearch;
      high = centre + kFirstSearch;
    } else {
      const std::ptrdiff_t lag = last->offset / kPhases;
      low = lag - kFollowSearch;
      high = lag + kFollowSearch + silent_since_last;
    }
    const auto found = best_placement(piece, start, phases, low, high);
    if (found.correlation < kCopy) {
      // A break: the next window that is a copy tells what happened here.
      if (!broken_at)
        broken_at = start;
      worst_break = std::min(worst_break, found.correlation);
      continue;
    }
    const std::ptrdiff_t at = broken_at.value_or(start);
    if (last) {
      const std::ptrdiff_t moved = found.offset - last->offset;
      const std::ptrdiff_t silent = silent_since_last * kPhases;
      if (moved < -kJitter) {
        placement.fault = "the source moves " + std::to_string(-moved / double(kPhases)) +
                          " samples earlier at " + text(at) + ": a stretch was lost";
        return placement;
      }
      if (moved > silent + kJitter) {
        placement.fault = "the source moves " + std::to_string(moved / double(kPhases)) +
                          " samples later at " + text(at) + " with " +
                          std::to_string(silent / kPhases) +
                          " samples of silence (edges included) between: a stretch was "
                          "repeated or invented";
        return placement;
      }
    }
    if (broken_at) {
      placement.fault = "the capture at " + text(at) +
                        " is no copy of the source, which goes on in its place after it "
                        "(best correlation " +
                        std::to_string(worst_break) + "): a stretch was changed";
      return placement;
    }
    last = Placed{start, found.offset};
    if (!first)
      first = last;
  }
  if (!first) {
    placement.fault = "no window of the capture holds the source";
    return placement;
  }
  if (broken_at) {
    placement.fault = "from " + text(*broken_at) + " on the capture is no copy of the source";
    return placement;
  }
  const std::ptrdiff_t covered_from = first->start - first->offset / kPhases;
  const std::ptrdiff_t covered_to = last->start + window - last->offset / kPhases;
  if (covered_from > source_onset + kEdge || covered_to < source_end - kEdge) {
    placement.fault = "the capture holds the source from " + text(covered_from) + " to " +
                      text(covered_to) + " of " + text(source_onset) + " to " + text(source_end);
    return placement;
  }
  for (const auto& run : silences) {
    if (run.start > first->start && run.start < last->start)
      ++placement.silences;
  }
  return placement;
}

}  // namespace vrn::test

namespace vrn::test {
namespace {

constexpr std::ptrdiff_t kFollowWindow = 1024;  // 64 ms at 16 kHz
constexpr double kFollowMatch = 0.9;            // other rates on the way change a window a little
constexpr std::ptrdiff_t kNearSearch = 512;
// A window that does not continue the last one is looked for from 0.25 s
// back to 1 s on (what a device change may skip or repeat), then anywhere
// (a player that started again from the beginning); the first one in the
// source's first 3 s.
constexpr std::ptrdiff_t kBackSearch = 4000;
constexpr std::ptrdiff_t kOnSearch = 16000;
constexpr std::ptrdiff_t kFirstFollowSearch = 48000;
constexpr std::ptrdiff_t kSampleSlack = 2;

// The best place of `window` in the three 16 kHz phases of the source
// between `from` and `to`: its correlation and its place in 48 kHz samples.
// Every place is tried: a step of even two samples can miss the peak of a
// 3 kHz tone.
struct Spot {
  double correlation = 0;
  std::ptrdiff_t at_48k = 0;
};

Spot find_window(std::span<const float> window, const std::vector<std::vector<float>>& phases,
                 std::ptrdiff_t from, std::ptrdiff_t to) {
  Spot best;
  double window_energy = 0;
  for (float sample : window)
    window_energy += double(sample) * sample;
  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    const auto& source = phases[phase];
    const auto last = static_cast<std::ptrdiff_t>(source.size()) - kFollowWindow;
    for (std::ptrdiff_t at = std::max<std::ptrdiff_t>(from, 0); at <= std::min(to, last); ++at) {
      double cross = 0, energy = 0;
      for (std::ptrdiff_t i = 0; i < kFollowWindow; ++i) {
        const double s = source[static_cast<std::size_t>(at + i)];
        cross += s * window[static_cast<std::size_t>(i)];
        energy += s * s;
      }
      const double correlation =
          energy > 0 && window_energy > 0 ? cross / std::sqrt(energy * window_energy) : 0;
      if (correlation > best.correlation)
        best = {correlation, at * 3 + static_cast<std::ptrdiff_t>(phase)};
    }
  }
  return best;
}

}  // namespace

Continuity follow_48k_source(std::span<const float> captured,
                             const std::vector<float>& source_48k) {
  // The source's tones lie far below 8 kHz: every third sample is the
  // source at 16 kHz, and the three of them cover its 48 kHz phases.
  std::vector<std::vector<float>> phases(3);
  for (std::size_t i = 0; i < source_48k.size(); ++i)
    phases[i % 3].push_back(source_48k[i]);
  const auto phases_size = static_cast<std::ptrdiff_t>(phases[2].size());

  Continuity result;
  std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> last;  // capture, source (48 kHz)
  std::ptrdiff_t worst_break = 0;
  const auto size = static_cast<std::ptrdiff_t>(captured.size());
  for (std::ptrdiff_t at = 0; at + kFollowWindow <= size; at += kFollowWindow) {
    const auto window = captured.subspan(static_cast<std::size_t>(at), kFollowWindow);
    if (rms(window) < kSoundRms)
      continue;
    Spot spot;
    if (last) {
      const std::ptrdiff_t expected = (last->second + (at - last->first) * 3) / 3;
      spot = find_window(window, phases, expected - kNearSearch, expected + kNearSearch);
      if (spot.correlation < kFollowMatch)  // a jump forward or back in the source
        spot = find_window(window, phases, expected - kBackSearch, expected + kOnSearch);
      if (spot.correlation < kFollowMatch)
        spot = find_window(window, phases, 0, phases_size);
    } else {
      spot = find_window(window, phases, 0, std::min(phases_size, kFirstFollowSearch));
    }
    if (spot.correlation < kFollowMatch)
      continue;
    ++result.matched_windows;
    if (!last) {
      result.first_ms = static_cast<double>(at) / 16.0;
    } else {
      // Silence between the two pieces was put in; what the source moved
      // beyond the capture and that silence was lost.
      const auto between =
          captured.subspan(static_cast<std::size_t>(last->first + kFollowWindow),
                           static_cast<std::size_t>(at - last->first - kFollowWindow));
      std::ptrdiff_t silent = 0;
      for (float sample : between)
        silent += std::fabs(sample) < kSilentLevel;
      const std::ptrdiff_t moved_16k = (spot.at_48k - last->second) / 3;
      const std::ptrdiff_t skipped = moved_16k - (at - last->first) + silent;
      if (skipped > kSampleSlack)
        result.lost_ms += static_cast<double>(skipped) / 16.0;
      if (skipped < -kSampleSlack)
        result.repeated_ms += static_cast<double>(-skipped) / 16.0;
      if (silent > kMinSilence)
        result.inserted_ms += static_cast<double>(silent) / 16.0;
      const std::ptrdiff_t size_of_break = std::abs(skipped) + (silent > kMinSilence ? silent : 0);
      if (size_of_break > kSampleSlack && size_of_break > worst_break) {
        worst_break = size_of_break;
        result.worst_break_at_ms = static_cast<double>(at) / 16.0;
      }
    }
    last = {at, spot.at_48k};
    result.last_source_ms = static_cast<double>(spot.at_48k) / 48.0;
  }
  return result;
}

double energy_share_at(std::span<const float> captured, std::span<const double> frequencies) {
  double total = 0;
  for (float sample : captured)
    total += double(sample) * sample;
  if (total == 0)
    return 0;
  // Goertzel power of each frequency; a tone of amplitude a over n samples
  // gives (a n / 2)^2, whose share of the energy a^2 n / 2 is n / 2.
  double at_frequencies = 0;
  const double n = static_cast<double>(captured.size());
  for (double frequency : frequencies) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / 16000.0);
    double s1 = 0, s2 = 0;
    for (float sample : captured) {
      const double s0 = sample + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    at_frequencies += power / (n / 2);
  }
  return at_frequencies / total;
}

}  // namespace vrn::test
