#include "platform/pulse/timeline.hpp"

#include <algorithm>

namespace vrn::platform::pulse {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

}  // namespace

Timeline::Timeline(std::uint32_t rate) : rate_(rate == 0 ? 1 : rate) {}

std::int64_t Timeline::ns_at(std::uint64_t frame) const {
  // Whole seconds and the rest apart, so that days of frames cannot overflow.
  auto since_anchor = static_cast<std::int64_t>(frame - anchor_frame_);
  std::int64_t rate = rate_;
  return anchor_ns_ + since_anchor / rate * kNsPerSecond +
         since_anchor % rate * kNsPerSecond / rate;
}

Timeline::Block Timeline::on_block(std::uint64_t frames, std::int64_t now_ns) {
  if (!anchored_) {
    anchored_ = true;
    anchor_frame_ = next_frame_;
    anchor_ns_ = now_ns - static_cast<std::int64_t>(frames) * kNsPerSecond / rate_;
    window_frames_ = 0;
  }
  std::uint64_t end_frame = next_frame_ + frames;
  std::int64_t lag_ns = now_ns - ns_at(end_frame);
  if (lag_ns < 0) {
    // The block cannot have ended after it was handed over: the anchor was
    // taken late. Move it back; later blocks only look earlier, never late.
    anchor_ns_ += lag_ns;
    lag_ns = 0;
  }
  Block block{next_frame_, ns_at(next_frame_)};
  next_frame_ = end_frame;
  check_window(frames, lag_ns);
  return block;
}

void Timeline::check_window(std::uint64_t frames, std::int64_t lag_ns) {
  window_min_lag_ns_ = window_frames_ == 0 ? lag_ns : std::min(window_min_lag_ns_, lag_ns);
  window_frames_ += frames;
  if (window_frames_ < rate_ / 2)
    return;
  window_frames_ = 0;
  if (window_min_lag_ns_ >= kLossLagNs) {
    // Every block of the window came this late: frames were lost upstream.
    // The frame position jumps past them; the clock mapping stays.
    next_frame_ += static_cast<std::uint64_t>(window_min_lag_ns_ * rate_ / kNsPerSecond);
  } else if (window_min_lag_ns_ > 2 * kSlewStepNs) {
    // The clock runs slightly faster than the stream: follow it slowly.
    anchor_ns_ += kSlewStepNs;
  }
}

}  // namespace vrn::platform::pulse
