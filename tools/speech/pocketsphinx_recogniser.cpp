// The local recogniser: pocketsphinx 5prealpha with the packaged US English
// model, segmented by its own voice activity detector as in its continuous
// decoding example. The only file that knows pocketsphinx.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "speech/recogniser.hpp"

namespace vrn::tools::speech {
namespace {

constexpr const char* kModelDir = "/usr/share/pocketsphinx/model/en-us";
// Samples per decoder call: the detector's state is read after each, so this
// is how finely a stretch of speech is placed in time (64 ms).
constexpr std::size_t kPieceSamples = 1024;

struct DecoderFree {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

class Pocketsphinx final : public Recogniser {
 public:
  explicit Pocketsphinx(ps_decoder_t* decoder) : decoder_(decoder) {}

  Result<std::vector<Caption>> accept(std::span<const std::int16_t> samples) override {
    std::vector<Caption> captions;
    while (!samples.empty()) {
      const auto piece = samples.first(std::min(samples.size(), kPieceSamples));
      if (auto started = start_utterance(); !started)
        return fail(started.error());
      if (ps_process_raw(decoder_.get(), piece.data(), piece.size(), FALSE, FALSE) < 0)
        return fail("speech recogniser: decoding failed");
      const bool in_speech = ps_get_in_speech(decoder_.get()) != 0;
      if (in_speech && !speech_start_) {
        speech_start_ = samples_fed_;
      } else if (!in_speech && speech_start_) {
        if (auto ended = end_utterance(captions); !ended)
          return fail(ended.error());
      }
      samples_fed_ += piece.size();
      samples = samples.subspan(piece.size());
    }
    return captions;
  }

  Result<std::vector<Caption>> finish() override {
    std::vector<Caption> captions;
    if (utterance_open_) {
      if (auto ended = end_utterance(captions); !ended)
        return fail(ended.error());
    }
    return captions;
  }

 private:
  Result<void> start_utterance() {
    if (utterance_open_)
      return {};
    if (ps_start_utt(decoder_.get()) < 0)
      return fail("speech recogniser: cannot start an utterance");
    utterance_open_ = true;
    return {};
  }

  // Closes the open utterance; its words become a caption when there are any.
  Result<void> end_utterance(std::vector<Caption>& captions) {
    utterance_open_ = false;
    if (ps_end_utt(decoder_.get()) < 0)
      return fail("speech recogniser: cannot end an utterance");
    const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
    const std::uint64_t start = speech_start_.value_or(samples_fed_);
    speech_start_.reset();
    if (hypothesis != nullptr && *hypothesis != '\0') {
      captions.push_back({static_cast<double>(start) / kRecogniserRateHz, hypothesis});
    }
    return {};
  }

  std::unique_ptr<ps_decoder_t, DecoderFree> decoder_;
  std::uint64_t samples_fed_ = 0;
  std::optional<std::uint64_t> speech_start_;  // set while the detector hears speech
  bool utterance_open_ = false;
};

}  // namespace

Result<std::unique_ptr<Recogniser>> make_recogniser() {
  const std::string dir = kModelDir;
  const std::string hmm = dir + "/en-us";
  const std::string lm = dir + "/en-us.lm.bin";
  const std::string dict = dir + "/cmudict-en-us.dict";
  // The library's logging is process-wide and its loading is not documented
  // as thread-safe: recognisers load one at a time.
  static std::mutex loading;
  std::lock_guard lock(loading);
  // Its progress lines would drown the captions on stderr.
  err_set_logfp(nullptr);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                 "-dict", dict.c_str(), nullptr);
  if (config == nullptr)
    return fail("speech recogniser: bad configuration");
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);
  if (decoder == nullptr)
    return fail("speech recogniser: cannot load the model from " + dir);
  return std::unique_ptr<Recogniser>(std::make_unique<Pocketsphinx>(decoder));
}

}  // namespace vrn::tools::speech
