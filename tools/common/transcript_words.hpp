// Transcripts compared word by word: which words of one speaker a transcript
// carries, counted as word pairs (bigrams), since a pair of consecutive words
// is rarely heard by chance where a single short word often is, or as content
// words (single words of three letters or more), which a recogniser hears far
// more often than pairs in short speech; and how closely a transcript follows
// the text that was spoken.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace vrn::tools {

// Distinct pairs of consecutive words ("a b") within each line; lines are
// stretches of speech, so no pair spans two of them.
std::set<std::string> word_pairs(const std::vector<std::string>& lines);

// Distinct words of three letters or more: short words ("a", "is", "to") are
// what a recogniser makes of any noise, so finding one says little.
std::set<std::string> content_words(const std::vector<std::string>& lines);

struct TermsFound {
  std::size_t found = 0;
  std::size_t of = 0;
};

// How many of the speaker's terms (pairs or words) appear in `heard`. Terms the
// other speaker's transcript also has are left out: finding them says nothing
// about who was heard.
TermsFound speaker_terms_in(const std::set<std::string>& speaker,
                            const std::set<std::string>& other_speaker,
                            const std::set<std::string>& heard);

// The words of `text`: lower case, split at anything but letters, digits and
// apostrophes.
std::vector<std::string> words_of(const std::string& text);

// 1 - (substitutions + deletions + insertions) / words of the reference: the
// usual word accuracy (negative when there are more errors than words).
double word_accuracy(const std::vector<std::string>& reference,
                     const std::vector<std::string>& transcript);

}  // namespace vrn::tools
