/*
 * Builds sets of terms from transcript lines, counts how many of one speaker's terms another
 * transcript holds, and scores a transcript against a reference by edit distance. The set builders
 * split at white space only and keep case and punctuation, so terms match only when both sides
 * were normalised alike. words_of does such normalising for raw text.
 */
#include "common/transcript_words.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vrn::tools {

std::set<std::string> word_pairs(const std::vector<std::string>& lines) {
  std::set<std::string> pairs;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string previous, word;
    while (words >> word) {
      // The first word of a line has no predecessor: "a b c" gives "a b" and "b c", and a one-word
      // line gives nothing.
      if (!previous.empty())
        pairs.insert(previous + ' ' + word);
      previous = word;
    }
  }
  return pairs;
}

std::set<std::string> content_words(const std::vector<std::string>& lines) {
  constexpr std::size_t kShortestContentWord = 3;
  std::set<std::string> words;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    for (std::string word; in >> word;) {
      if (word.size() >= kShortestContentWord)
        words.insert(word);
    }
  }
  return words;
}

TermsFound speaker_terms_in(const std::set<std::string>& speaker,
                            const std::set<std::string>& other_speaker,
                            const std::set<std::string>& heard) {
  TermsFound result;
  for (const std::string& term : speaker) {
    if (other_speaker.contains(term))
      continue;
    ++result.of;
    if (heard.contains(term))
      ++result.found;
  }
  return result;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added space ends a word that runs up to the end of the text, so the last word is pushed
  // too.
  for (const char c : text + ' ') {
    // isalnum and tolower are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '\'') {
      word += static_cast<char>(std::tolower(byte));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

double word_accuracy(const std::vector<std::string>& reference,
                     const std::vector<std::string>& transcript) {
  if (reference.empty())
    return transcript.empty() ? 1.0 : 0.0;
  // Edit distance over words, one row at a time.
  std::vector<std::size_t> previous(transcript.size() + 1), current(transcript.size() + 1);
  for (std::size_t j = 0; j <= transcript.size(); ++j)
    previous[j] = j;
  // After the swap, previous[j] is the least number of edits between the first i reference words
  // and the first j transcript words.
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= transcript.size(); ++j) {
      const std::size_t substitution =
          previous[j - 1] + (reference[i - 1] == transcript[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  // One wrong word against a reference of four gives 1 - 1/4 = 0.75.
  return 1.0 -
         static_cast<double>(previous[transcript.size()]) / static_cast<double>(reference.size());
}

}  // namespace vrn::tools
