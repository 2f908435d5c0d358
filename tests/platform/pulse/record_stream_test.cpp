#include "platform/pulse/record_stream.hpp"

#include <gtest/gtest.h>

#include "pipeline/resampler.hpp"

namespace vrn::platform::pulse {
namespace {

// A fragment must end where a resampler chunk ends, or the chunk's last
// samples wait for part of the next fragment; and it must stay short, since
// a removed device takes what it held with it.
TEST(RecordStreamFragment, EndsOnAResamplerChunkAndStaysShortAtEveryRate) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t frames;
  };
  for (const Case& c : {Case{8000, 64}, Case{16000, 128}, Case{22050, 256}, Case{32000, 256},
                        Case{44100, 512}, Case{48000, 512}, Case{96000, 512}, Case{192000, 512}}) {
    SCOPED_TRACE(c.rate);
    const std::uint32_t frames = RecordStream::fragment_frames(c.rate);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(frames % pipeline::FixedInputResampler::kChunkSamples, 0u);
    EXPECT_LE(frames * 1000.0 / c.rate, RecordStream::kMaxFragmentMs);
  }
}

}  // namespace
}  // namespace vrn::platform::pulse
