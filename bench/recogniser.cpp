// The captions' speech recogniser on a clean recording whose text is known:
// its word accuracy (how far its captions can be trusted) and its real-time
// factor (time spent recognising over audio time; below 1 it keeps up with a
// live channel), per run and as min/median/max. Each run loads a fresh
// recogniser, as each channel of the receiver does; loading is not timed.
//
//   bench_recogniser --wav FILE --text FILE [--runs N]
//
// The demo leaves such pairs in its folder: far_speech.wav with far_text.txt,
// near_speech.wav with near_text.txt.
#include "speech/recogniser.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/transcript_words.hpp"
#include "common/wav.hpp"

namespace {

using vrn::tools::speech::kRecogniserRateHz;

void print_spread(const char* what, std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  std::printf("%s over %zu run(s): min ", what, values.size());
  std::printf(format, values.front());
  std::printf(", median ");
  std::printf(format, values[values.size() / 2]);
  std::printf(", max ");
  std::printf(format, values.back());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string wav_path, text_path;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--wav") {
      wav_path = argv[i + 1];
    } else if (flag == "--text") {
      text_path = argv[i + 1];
    } else if (flag == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  if (wav_path.empty() || text_path.empty()) {
    std::fprintf(stderr, "usage: bench_recogniser --wav FILE --text FILE [--runs N]\n");
    return 2;
  }
  auto samples = vrn::tools::read_mono_i16(wav_path, kRecogniserRateHz);
  std::ifstream text_file(text_path);
  if (!samples || !text_file) {
    std::fprintf(stderr, "%s\n",
                 samples ? ("cannot read " + text_path).c_str() : samples.error().c_str());
    return 1;
  }
  const auto reference =
      vrn::tools::words_of(std::string(std::istreambuf_iterator<char>(text_file), {}));
  const double audio_s = static_cast<double>(samples->size()) / kRecogniserRateHz;

  std::vector<double> factors, accuracies;
  for (int run = 1; run <= runs; ++run) {
    auto recogniser = vrn::tools::speech::make_recogniser();
    if (!recogniser) {
      std::fprintf(stderr, "%s\n", recogniser.error().c_str());
      return 1;
    }
    const auto began = std::chrono::steady_clock::now();
    auto captions = vrn::tools::speech::transcribe_samples(**recogniser, *samples);
    const double busy_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!captions) {
      std::fprintf(stderr, "%s\n", captions.error().c_str());
      return 1;
    }
    std::string transcript;
    for (const auto& caption : *captions)
      transcript += caption.text + ' ';
    factors.push_back(busy_s / audio_s);
    accuracies.push_back(vrn::tools::word_accuracy(reference, vrn::tools::words_of(transcript)));
    std::printf("run %d: %.1f s of audio in %.2f s, real-time factor %.3f, word accuracy %.1f %%\n",
                run, audio_s, busy_s, factors.back(), 100 * accuracies.back());
    if (run == 1)
      std::printf("transcript: %s\n", transcript.c_str());
  }
  print_spread("real-time factor", factors, "%.3f");
  print_spread(
      "word accuracy (%)",
      [&] {
        for (double& accuracy : accuracies)
          accuracy *= 100;
        return accuracies;
      }(),
      "%.1f");
  return 0;
}
