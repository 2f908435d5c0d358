// The demo's word checks, from the recogniser's transcripts of the played
// far-end and near-end tracks, the raw microphone and `You`: the far end's
// word pairs must not reach `You` (while the raw microphone carries them, or
// the rig had no echo), and `You` must keep the near end's content words: at
// least a few, and at least those the raw microphone carries less a margin.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/transcript_words.hpp"

namespace vrn::tools {

// Caption lines per recording: each line one stretch of speech.
struct Transcripts {
  std::vector<std::string> far, near, raw_mic, you;
};

struct CaptionFigures {
  TermsFound far_pairs_in_you, far_pairs_in_raw_mic;
  TermsFound near_words_in_you, near_words_in_raw_mic;
};

CaptionFigures measure_captions(const Transcripts& transcripts);

// Each limit is checked when set.
struct CaptionLimits {
  std::optional<double> max_far_pairs{};      // in You
  std::optional<double> min_raw_far_pairs{};  // in the raw microphone
  std::optional<double> min_near_words{};     // in You
  std::optional<double> near_words_margin{};  // You at least raw microphone less this
};

// What is off, one text per failed check; empty when all pass.
std::vector<std::string> caption_check_failures(const CaptionFigures& figures,
                                                const CaptionLimits& limits);

}  // namespace vrn::tools
