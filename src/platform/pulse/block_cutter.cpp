#include "platform/pulse/block_cutter.hpp"

#include <algorithm>
#include <cstring>

namespace vrn::platform::pulse {

BlockCutter::BlockCutter(std::uint8_t channels)
    : channels_(channels),
      frame_bytes_(sizeof(float) * channels),
      scratch_(new float[kMaxBlockFrames * channels]) {}

void BlockCutter::deliver(const void* data, std::size_t bytes, Timeline& timeline,
                          std::int64_t now_ns,
                          const std::function<void(const RecordBlock&)>& on_block) {
  const std::size_t frames = frame_bytes_ == 0 ? 0 : bytes / frame_bytes_;
  if (frames == 0)
    return;
  const Timeline::Block place = timeline.on_block(frames, now_ns);
  const bool aligned = reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0;
  const auto* bytes_in = static_cast<const unsigned char*>(data);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min(kMaxBlockFrames, frames - done);
    const unsigned char* piece = bytes_in + done * frame_bytes_;
    const float* samples = reinterpret_cast<const float*>(piece);
    if (!aligned) {
      std::memcpy(scratch_.get(), piece, count * frame_bytes_);
      samples = scratch_.get();
    }
    on_block({{samples, count * channels_},
              place.first_frame + done,
              place.start_ns + timeline.frames_to_ns(static_cast<std::int64_t>(done))});
    done += count;
  }
}

}  // namespace vrn::platform::pulse
