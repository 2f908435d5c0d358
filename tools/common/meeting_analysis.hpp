// Figures of a recorded meeting, measured on what the service received.
//
// The demo plays two known tracks at the same instant: the far end (into the
// speakers, so it reaches the `Them` channel and, through an echo path, the
// microphone) and the near end (straight into the microphone). Besides the
// two received channels, the raw microphone signal is recorded as the
// canceller's input. Each recording is aligned to its track by
// cross-correlation; the tracks say which stretches are echo only (far end
// active, near end silent), near end only, or double talk.
//
// ERLE = energy of the raw microphone / energy of `You` over the echo-only
// windows: the echo that would have reached the service against what did.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace vrn::tools {

inline constexpr std::uint32_t kAnalysisRateHz = 16000;
inline constexpr std::size_t kWindowSamples = 800;  // 50 ms

using Samples = std::span<const std::int16_t>;

struct Alignment {
  std::int64_t offset;  // index in the stream of the track's first sample
  double correlation;   // of the waveforms there, over their overlap
};

// Where `track` lies in `stream`, searched in [-max_lag_samples,
// max_lag_samples]; fails when nothing correlates.
Result<Alignment> find_offset(Samples track, Samples stream, std::int64_t max_lag_samples);

struct MeetingInput {
  Samples far_track;   // played into the speakers
  Samples near_track;  // played into the microphone
  Samples them;        // received `Them`
  Samples you;         // received `You`
  Samples raw_mic;     // the microphone before the canceller
  // Echo-only windows before this many seconds after the far end first
  // speaks count as convergence and are reported apart.
  double convergence_s = 3.0;
};

// One plot point per window, in track time.
struct WindowRow {
  double seconds;
  double them_dbfs;
  double raw_mic_dbfs;
  double you_dbfs;
  std::optional<double> erle_db;  // only in echo-only windows
};

struct MeetingFigures {
  std::int64_t them_offset = 0;  // stream index of track sample 0
  std::int64_t you_offset = 0;
  std::int64_t raw_mic_offset = 0;
  double echo_only_seconds = 0;               // after convergence
  std::optional<double> erle_db;              // after convergence
  std::optional<double> erle_all_db;          // every echo-only window
  std::optional<double> echo_path_db;         // raw microphone against `Them`, echo only
  std::optional<double> near_kept_db;         // `You` against raw microphone, near end only
  std::optional<double> double_talk_kept_db;  // near-end part of `You`, double talk
  double double_talk_seconds = 0;
  std::vector<WindowRow> rows;
};

Result<MeetingFigures> analyse_meeting(const MeetingInput& input);

}  // namespace vrn::tools
