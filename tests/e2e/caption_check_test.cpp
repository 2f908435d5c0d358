#include "common/caption_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrn::tools {
namespace {

using Lines = std::vector<std::string>;

// Transcripts as the recogniser wrote them for a demo meeting: the far end's
// and near end's clean tracks, and the raw microphone that carries both.
const Lines kFar = {"learning everyone and then a spotlight on a weekly",
                    "let us start with the release schedule",
                    "the bill for the new version is ready for testing"};
const Lines kNear = {"sorry can i add something here",
                     "the translations are already done we only need to check the german version"};
const Lines kRawMic = {"learning everyone and then a spotlight on a weekly",
                       "sorry can i add something here", "start with the release",
                       "translations are already done we need to check german version",
                       "the bill for the new version"};

const CaptionLimits kDemoLimits{
    .max_far_pairs = 1, .min_raw_far_pairs = 3, .min_near_words = 2, .near_words_margin = 3};

TEST(CaptionCheck, CountsFarPairsAndNearContentWords) {
  const CaptionFigures figures = measure_captions({kFar, kNear, kRawMic, {}});
  // All 8 pairs of the first far line, 3 of the second, 5 of the third; the
  // two transcripts share no pair.
  EXPECT_EQ(figures.far_pairs_in_raw_mic.found, 16u);
  EXPECT_EQ(figures.far_pairs_in_raw_mic.of, 23u);
  // Near words of three letters or more, less those the far end also said
  // ("the", "version"): sorry can add something here translations are
  // already done only need check german; the raw microphone lacks "only".
  EXPECT_EQ(figures.near_words_in_raw_mic.of, 13u);
  EXPECT_EQ(figures.near_words_in_raw_mic.found, 12u);
  EXPECT_EQ(figures.near_words_in_you.found, 0u);
}

TEST(CaptionCheck, FailsAYouThatLostTheNearEndOrCarriesTheFarEnd) {
  const std::string lost_near = "You lost near-end words the raw microphone carried";
  const std::string too_few_near = "You kept too few near-end words";
  const std::string far_reached = "far-end words reached You";
  const struct {
    const char* what;
    Lines raw_mic;
    Lines you;
    std::vector<std::string> failures;
  } cases[] = {
      {"a good You: the near end, no far end", kRawMic, kNear, {}},
      {"a good You the recogniser heard less of",
       kRawMic,
       {"sorry can i add something here", "translations done we need to check german version"},
       {}},
      {"a chopped You: silence", kRawMic, {}, {too_few_near, lost_near}},
      {"a chopped You: only a word or two of the near end",
       kRawMic,
       {"sorry", "the german"},
       {lost_near}},
      {"a You with echo: the raw microphone itself", kRawMic, kRawMic, {far_reached}},
      {"a You with the far end's residual only",
       kRawMic,
       {"let us start with the release"},
       {far_reached, too_few_near, lost_near}},
      {"a rig without echo",
       kNear,
       kNear,
       {"too few far-end words in the raw microphone: the rig has no echo"}},
      // The raw microphone carries too few near-end words to check You
      // against: the least You must keep still fails a You without them.
      {"a chopped You against a thin raw microphone",
       {"learning everyone and then a spotlight on a weekly", "let us start with the release",
        "sorry can"},
       {},
       {too_few_near}},
  };
  for (const auto& c : cases) {
    const CaptionFigures figures = measure_captions({kFar, kNear, c.raw_mic, c.you});
    EXPECT_EQ(caption_check_failures(figures, kDemoLimits), c.failures) << c.what;
  }
}

TEST(CaptionCheck, ChecksOnlyTheLimitsGiven) {
  const CaptionFigures figures = measure_captions({kFar, kNear, kNear, kRawMic});
  EXPECT_EQ(caption_check_failures(figures, {}), std::vector<std::string>{});
  EXPECT_EQ(caption_check_failures(figures, {.max_far_pairs = 1}),
            std::vector<std::string>{"far-end words reached You"});
}

}  // namespace
}  // namespace vrn::tools
