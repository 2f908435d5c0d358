// What the tools hear of a channel: a speech recogniser fed one stream of
// 16 kHz mono samples as they arrive, returning a caption for each stretch of
// speech once it ends. The captioning service's own engine is not here; a
// local offline recogniser stands in for it, and another engine replaces it
// by implementing this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vrn::tools::speech {

inline constexpr std::uint32_t kRecogniserRateHz = 16000;

struct Caption {
  double start_s;    // where the speech began, in seconds of the stream
  std::string text;  // lower-case words separated by single spaces
};

// One stream; not shared between threads (one recogniser per channel).
class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // The next samples of the stream; returns the captions of the speech that
  // ended within them, in order.
  virtual Result<std::vector<Caption>> accept(std::span<const std::int16_t> samples) = 0;
  // The stream ended: the caption of speech still under way, if any.
  virtual Result<std::vector<Caption>> finish() = 0;
};

// The local recogniser (pocketsphinx with its US English model). Loading the
// model takes about a second; nothing of it is touched before this call.
Result<std::unique_ptr<Recogniser>> make_recogniser();

// A whole recording, fed in the receiver's frame size, and its end.
Result<std::vector<Caption>> transcribe_samples(Recogniser& recogniser,
                                                std::span<const std::int16_t> samples);
// The same for a 16 kHz mono WAV file.
Result<std::vector<Caption>> transcribe_wav(Recogniser& recogniser, const std::string& path);

}  // namespace vrn::tools::speech
