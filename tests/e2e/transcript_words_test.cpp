/*
 * Checks, with small tables of cases, how transcripts are broken into words and compared. Lines
 * become sets, either of neighbouring words or of longer single words, and what one speaker has
 * and the other lacks is then looked for in what was heard. The accuracy measure works on ordered
 * word lists instead and counts the errors against a reference. The tests share no state, and a
 * failed case is reported with its input or its name while the loop goes on.
 */
#include "common/transcript_words.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vrn::tools {
namespace {

using Lines = std::vector<std::string>;
using Pairs = std::set<std::string>;

// A line of n words gives at most n - 1 pairs, so a single word gives none.
TEST(TranscriptWords, WordPairsStayWithinALine) {
  const struct {
    Lines lines;
    Pairs pairs;
  } cases[] = {
      {{}, {}},
      {{"hello"}, {}},
      {{"is ready for testing"}, {"is ready", "ready for", "for testing"}},
      // No pair across two stretches of speech.
      {{"is ready", "for testing"}, {"is ready", "for testing"}},
      // Repeated pairs count once; extra spaces are no words.
      {{"  go  go go "}, {"go go"}},
      {{"the end", "the end"}, {"the end"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(word_pairs(c.lines), c.pairs) << ::testing::PrintToString(c.lines);
}

TEST(TranscriptWords, ContentWordsAreDistinctWordsOfThreeLettersOrMore) {
  const struct {
    Lines lines;
    Pairs words;
  } cases[] = {
      {{}, {}},
      {{"a is to"}, {}},
      {{"can i add something"}, {"can", "add", "something"}},
      // Repeated words count once, across lines too.
      {{"the german version", "the version"}, {"the", "german", "version"}},
      {{"  we'll  see "}, {"we'll", "see"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_words(c.lines), c.words) << ::testing::PrintToString(c.lines);
}

// Taking out "of the", which both speakers have, leaves three far pairs to look for. `of` is
// therefore 3 in every case, whatever was heard.
TEST(TranscriptWords, CountsOnlyTheSpeakersOwnPairs) {
  const Pairs far = {"new version", "ready for", "for testing", "of the"};
  const Pairs near = {"of the", "german version"};
  const struct {
    const char* what;
    Pairs heard;
    std::size_t found;
  } cases[] = {
      {"nothing heard", {}, 0},
      {"the far end's pairs", {"ready for", "for testing"}, 2},
      // Heard in the near end's words too: not evidence of the far end.
      {"a pair both speakers have", {"of the"}, 0},
      {"the near end alone", {"german version"}, 0},
      {"every pair", {"new version", "ready for", "for testing", "of the"}, 3},
  };
  for (const auto& c : cases) {
    const TermsFound found = speaker_terms_in(far, near, c.heard);
    EXPECT_EQ(found.found, c.found) << c.what;
    EXPECT_EQ(found.of, 3u) << c.what;
  }
}

// Words come out in lower case and in order, without punctuation; digits and the apostrophe inside
// a word stay.
TEST(TranscriptWords, WordsOfText) {
  EXPECT_EQ(words_of("Sorry, can I add something here? We'll see: 2 PM."),
            (Lines{"sorry", "can", "i", "add", "something", "here", "we'll", "see", "2", "pm"}));
  // Separators alone give no words, not empty ones.
  EXPECT_EQ(words_of(" ,. "), Lines{});
}

// Accuracy is 1 less the errors divided by the reference's length, so one error in four words
// gives 0.75. It is not cut off at zero: six wrong words are 4 substitutions and 2 insertions, and
// 1 - 6/4 is -0.5.
TEST(TranscriptWords, WordAccuracyCountsEachKindOfError) {
  const Lines reference = {"the", "build", "is", "ready"};
  const struct {
    const char* what;
    Lines transcript;
    double accuracy;
  } cases[] = {
      {"exact", {"the", "build", "is", "ready"}, 1.0},
      {"one substituted", {"the", "bill", "is", "ready"}, 0.75},
      {"one deleted", {"the", "is", "ready"}, 0.75},
      {"one inserted", {"the", "build", "it", "is", "ready"}, 0.75},
      {"nothing heard", {}, 0.0},
      {"more errors than words", {"a", "b", "c", "d", "e", "f"}, -0.5},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(word_accuracy(reference, c.transcript), c.accuracy) << c.what;
  // An empty reference has no length to divide by, so its results are fixed: 1 when nothing was
  // heard either, 0 when a word was.
  EXPECT_DOUBLE_EQ(word_accuracy({}, {}), 1.0);
  EXPECT_DOUBLE_EQ(word_accuracy({}, {"a"}), 0.0);
}

}  // namespace
}  // namespace vrn::tools
