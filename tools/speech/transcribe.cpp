#include "common/wav.hpp"
#include "common/wire_check.hpp"
#include "speech/recogniser.hpp"

namespace vrn::tools::speech {

Result<std::vector<Caption>> transcribe_wav(Recogniser& recogniser, const std::string& path) {
  auto samples = read_mono_i16(path, kRecogniserRateHz);
  if (!samples)
    return fail(samples.error());
  std::vector<Caption> captions;
  for (std::size_t at = 0; at < samples->size(); at += kFrameSamples) {
    const std::size_t length = std::min(kFrameSamples, samples->size() - at);
    auto heard = recogniser.accept(std::span(*samples).subspan(at, length));
    if (!heard)
      return fail(path + ": " + heard.error());
    captions.insert(captions.end(), heard->begin(), heard->end());
  }
  auto rest = recogniser.finish();
  if (!rest)
    return fail(path + ": " + rest.error());
  captions.insert(captions.end(), rest->begin(), rest->end());
  return captions;
}

}  // namespace vrn::tools::speech
