/*
 * Cuts one read of interleaved floats into bounded pieces and gives each its own position and
 * start time. The whole read is placed on the timeline once, and the pieces are offsets from that
 * place.
 */
#include "platform/pulse/block_cutter.hpp"

#include <algorithm>
#include <cstring>

namespace vrn::platform::pulse {

BlockCutter::BlockCutter(std::uint8_t channels)
    : channels_(channels),
      stride_bytes_(sizeof(float) * channels),
      scratch_(new float[kMaxBlockSamplesPerChannel * channels]) {}

void BlockCutter::deliver(const void* data, std::size_t bytes, Timeline& timeline,
                          std::int64_t now_ns,
                          const std::function<void(const RecordBlock&)>& on_block) {
  // A stride of 0 (no channels) must not reach the division. A read without one full sample per
  // channel returns before it touches the timeline.
  const std::size_t samples_per_channel = stride_bytes_ == 0 ? 0 : bytes / stride_bytes_;
  if (samples_per_channel == 0)
    return;
  const Timeline::Block place = timeline.on_block(samples_per_channel, now_ns);
  // One check serves all pieces, since each starts a whole number of floats after `data`.
  const bool aligned = reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0;
  const auto* bytes_in = static_cast<const unsigned char*>(data);
  for (std::size_t done = 0; done < samples_per_channel;) {
    // With 2 channels, 160000 bytes are 20000 samples per channel, cut into 8192, 8192 and 3616.
    const std::size_t count = std::min(kMaxBlockSamplesPerChannel, samples_per_channel - done);
    const unsigned char* piece = bytes_in + done * stride_bytes_;
    const float* samples = reinterpret_cast<const float*>(piece);
    if (!aligned) {
      // The next piece overwrites scratch_, so on_block must not keep the span after it returns.
      std::memcpy(scratch_.get(), piece, count * stride_bytes_);
      samples = scratch_.get();
    }
    // Time is worked out from the total offset, not added up piece by piece, so rounding doesn't
    // build up.
    on_block({{samples, count * channels_},
              place.first_sample + done,
              place.start_ns + timeline.samples_to_ns(static_cast<std::int64_t>(done))});
    done += count;
  }
}

}  // namespace vrn::platform::pulse
