/*
 * Feeds a complete recording to a recogniser frame by frame, gathering captions in stream order;
 * the WAV variant loads the samples, then delegates.
 */
#include "common/wav.hpp"
#include "common/wire_check.hpp"
#include "speech/recogniser.hpp"

namespace vrn::tools::speech {

Result<std::vector<Caption>> transcribe_samples(Recogniser& recogniser,
                                                std::span<const std::int16_t> samples) {
  std::vector<Caption> captions;
  for (std::size_t at = 0; at < samples.size(); at += kFrameSamples) {
    // The last piece may be short: 2.5 frames of samples make two full calls and a half one.
    auto heard =
        recogniser.accept(samples.subspan(at, std::min(kFrameSamples, samples.size() - at)));
    if (!heard)
      return fail(heard.error());
    captions.insert(captions.end(), heard->begin(), heard->end());
  }
  // Speech still under way at the last sample gets its caption only here.
  auto rest = recogniser.finish();
  if (!rest)
    return fail(rest.error());
  captions.insert(captions.end(), rest->begin(), rest->end());
  return captions;
}

Result<std::vector<Caption>> transcribe_wav(Recogniser& recogniser, const std::string& path) {
  auto samples = read_mono_i16(path, kRecogniserRateHz);
  if (!samples)
    return fail(samples.error());
  auto captions = transcribe_samples(recogniser, *samples);
  // The recogniser never sees the path, so its errors gain it here.
  if (!captions)
    return fail(path + ": " + captions.error());
  return captions;
}

}  // namespace vrn::tools::speech
