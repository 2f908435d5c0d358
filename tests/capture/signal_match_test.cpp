// The placement check of the capture fault tests must see every fault it is
// there for, and let the server's own silences through.
#include "support/signal_match.hpp"

#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/pulse_server.hpp"
#include "support/test_voices.hpp"

namespace vrn::test {
namespace {

// The source as a helper would capture it: 16 kHz, with silence around it.
std::vector<float> clean_capture(const std::vector<float>& source_48k) {
  // Three source samples become one and the division rounds down, so 16 spare places leave room
  // for the last ones. 192000 source samples give 64016 places, and the resize to `written` cuts
  // what soxr did not fill.
  std::vector<float> out(source_48k.size() / 3 + 16);
  std::size_t written = 0;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(48000, 16000, 1, source_48k.data(), source_48k.size(), nullptr, out.data(),
               out.size(), &written, nullptr, &quality, nullptr);
  out.resize(written);
  // Half a second of silence on each side. The cases count on these 8000 samples: `kMiddle` skips
  // the leading ones, and the missing end takes off the trailing ones plus one second of source.
  std::vector<float> capture(8000, 0.0f);
  capture.insert(capture.end(), out.begin(), out.end());
  capture.insert(capture.end(), 8000, 0.0f);
  return capture;
}

TEST(SignalPlacement, SeesLostRepeatedChangedAndMissingAudioAndLetsServerSilenceThrough) {
  const auto source = test_signal(48000 * 4, 48000, 5);
  const auto clean = clean_capture(source);
  constexpr std::size_t kMiddle = 8000 + 16000 * 2;
  constexpr std::size_t kQuantum = 85;  // 256 samples at 48 kHz
  using Capture = std::vector<float>;
  struct Case {
    const char* name;
    std::function<void(Capture&)> change;
    std::string fault;  // a part of the expected fault text; empty: placed
    std::size_t silences;
  };
  const Case cases[] = {
      {"untouched", [](Capture&) {}, "", 0},
      {"silence inserted", [](Capture& c) { c.insert(c.begin() + kMiddle, kQuantum, 0.0f); }, "",
       1},
      {"silence in place of a piece",
       [](Capture& c) { std::fill_n(c.begin() + kMiddle, kQuantum, 0.0f); }, "", 1},
      {"a piece lost",
       [](Capture& c) { c.erase(c.begin() + kMiddle, c.begin() + kMiddle + kQuantum); },
       "a stretch was lost", 0},
      {"a piece repeated",
       [](Capture& c) {
         const Capture piece(c.begin() + kMiddle, c.begin() + kMiddle + kQuantum);
         c.insert(c.begin() + kMiddle, piece.begin(), piece.end());
       },
       "repeated or invented", 0},
      {"a piece changed",
       [](Capture& c) {
         std::transform(c.begin() + kMiddle, c.begin() + kMiddle + 400, c.begin() + kMiddle,
                        [](float v) { return -v; });
       },
       "a stretch was changed", 0},
      {"the end missing", [](Capture& c) { c.resize(c.size() - 8000 - 16000); },
       "holds the source from", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture = clean;
    c.change(capture);
    const auto placement = placement_in_48k_source(capture, source);
    if (c.fault.empty()) {
      EXPECT_EQ(placement.fault, "");
      EXPECT_EQ(placement.silences, c.silences);
    } else {
      EXPECT_NE(placement.fault.find(c.fault), std::string::npos) << placement.fault;
    }
  }

  // The server's silent quantum as it really arrives: 256 samples at 48 kHz,
  // resampled with the signal, so 85 1/3 samples at 16 kHz whose edges the
  // resampler rounds off.
  const struct {
    const char* name;
    std::function<void(Capture&)> change;
  } server_silences[] = {
      {"48 kHz quantum inserted",
       [](Capture& s) { s.insert(s.begin() + (kMiddle - 8000) * 3, 256, 0.0f); }},
      {"48 kHz quantum in place of a piece",
       [](Capture& s) { std::fill_n(s.begin() + (kMiddle - 8000) * 3, 256, 0.0f); }},
  };
  for (const auto& c : server_silences) {
    SCOPED_TRACE(c.name);
    Capture played = source;
    c.change(played);
    const auto placement = placement_in_48k_source(clean_capture(played), source);
    EXPECT_EQ(placement.fault, "");
    EXPECT_EQ(placement.silences, 1u);
  }
}

// A capture that skips ahead in its source or goes back in it, as a replaced
// capture or a player started again does, is measured by how far it moved,
// for both voices of the device table and for jumps short and long enough to
// land next to another place that a voice with a near-common period would
// resemble.
TEST(SignalContinuity, MeasuresHowFarACaptureJumpsInEitherVoice) {
  constexpr std::ptrdiff_t kJumpAt = 16 * 2048;  // a frame boundary, 2.048 s in
  // The last one goes back to the start, as a player that begins again.
  const double jumps_ms[] = {112, 62, 19, -11, -41, -2048};
  for (const auto& [name, voice] : {std::pair{"far", std::span<const double>(kFarTones)},
                                    std::pair{"near", std::span<const double>(kNearTones)}}) {
    const std::vector<float> source = tones(voice, 8, 7);
    std::vector<float> at_16k;
    for (std::size_t i = 0; i < source.size(); i += 3)
      at_16k.push_back(source[i]);
    for (const double jump_ms : jumps_ms) {
      SCOPED_TRACE(std::string(name) + " voice, jump of " + std::to_string(jump_ms) + " ms");
      const auto jump = static_cast<std::ptrdiff_t>(jump_ms * 16);
      std::vector<float> capture(at_16k.begin(), at_16k.begin() + kJumpAt);
      capture.insert(capture.end(), at_16k.begin() + kJumpAt + jump, at_16k.begin() + 16000 * 6);
      const auto continuity = follow_48k_source(capture, source);
      EXPECT_NEAR(continuity.lost_ms, std::max(jump_ms, 0.0), 0.2);
      EXPECT_NEAR(continuity.repeated_ms, std::max(-jump_ms, 0.0), 0.2);
      EXPECT_EQ(continuity.inserted_ms, 0);
      EXPECT_EQ(continuity.worst_break_at_ms, 2048);
    }
  }
}

}  // namespace
}  // namespace vrn::test
