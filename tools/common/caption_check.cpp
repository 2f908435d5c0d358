#include "common/caption_check.hpp"

namespace vrn::tools {

CaptionFigures measure_captions(const Transcripts& transcripts) {
  const auto far_pairs = word_pairs(transcripts.far);
  const auto near_pairs = word_pairs(transcripts.near);
  const auto far_words = content_words(transcripts.far);
  const auto near_words = content_words(transcripts.near);
  return {
      speaker_terms_in(far_pairs, near_pairs, word_pairs(transcripts.you)),
      speaker_terms_in(far_pairs, near_pairs, word_pairs(transcripts.raw_mic)),
      speaker_terms_in(near_words, far_words, content_words(transcripts.you)),
      speaker_terms_in(near_words, far_words, content_words(transcripts.raw_mic)),
  };
}

std::vector<std::string> caption_check_failures(const CaptionFigures& figures,
                                                const CaptionLimits& limits) {
  std::vector<std::string> failures;
  const auto count = [](const TermsFound& terms) { return static_cast<double>(terms.found); };
  if (limits.max_far_pairs && count(figures.far_pairs_in_you) > *limits.max_far_pairs)
    failures.push_back("far-end words reached You");
  // Without echo in the raw microphone the check above proves nothing.
  if (limits.min_raw_far_pairs && count(figures.far_pairs_in_raw_mic) < *limits.min_raw_far_pairs)
    failures.push_back("too few far-end words in the raw microphone: the rig has no echo");
  // The recogniser hears little of the near end under the echo: when the raw
  // microphone carries no more near-end words than the margin, the check
  // against it would pass a You without the near end; this one does not.
  if (limits.min_near_words && count(figures.near_words_in_you) < *limits.min_near_words)
    failures.push_back("You kept too few near-end words");
  if (limits.near_words_margin && count(figures.near_words_in_you) + *limits.near_words_margin <
                                      count(figures.near_words_in_raw_mic))
    failures.push_back("You lost near-end words the raw microphone carried");
  return failures;
}

}  // namespace vrn::tools
