#include "platform/pulse/timeline.hpp"

#include <algorithm>
#include <cstdlib>

namespace vrn::platform::pulse {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

}  // namespace

Timeline::Timeline(std::uint32_t rate, std::int64_t loss_ns)
    : rate_(rate == 0 ? 1 : rate), loss_ns_(loss_ns) {}

std::int64_t Timeline::samples_to_ns(std::int64_t samples) const {
  // Whole seconds and the rest apart, so that days of samples cannot overflow.
  std::int64_t rate = rate_;
  return samples / rate * kNsPerSecond + samples % rate * kNsPerSecond / rate;
}

std::int64_t Timeline::ns_at(std::uint64_t sample) const {
  return anchor_ns_ + samples_to_ns(static_cast<std::int64_t>(sample - anchor_sample_));
}

Timeline::Block Timeline::on_block(std::uint64_t samples, std::int64_t now_ns) {
  if (!anchored_) {
    anchored_ = true;
    anchor_sample_ = next_sample_;
    anchor_ns_ = now_ns - samples_to_ns(static_cast<std::int64_t>(samples));
    window_samples_ = 0;
  }
  std::uint64_t end_sample = next_sample_ + samples;
  std::int64_t lag_ns = now_ns - ns_at(end_sample);
  if (lag_ns < 0) {
    // The block cannot have ended after it was handed over: the anchor was
    // taken late. Move it back; later blocks only look earlier, never late.
    anchor_ns_ += lag_ns;
    lag_ns = 0;
  }
  Block block{next_sample_, ns_at(next_sample_)};
  next_sample_ = end_sample;
  follow_clock(samples, lag_ns, now_ns);
  return block;
}

void Timeline::follow_clock(std::uint64_t samples, std::int64_t lag_ns, std::int64_t now_ns) {
  if (window_samples_ == 0) {
    window_min_lag_ns_ = lag_ns;
    window_start_ns_ = now_ns - samples_to_ns(static_cast<std::int64_t>(samples));
  } else {
    window_min_lag_ns_ = std::min(window_min_lag_ns_, lag_ns);
  }
  window_samples_ += samples;
  const bool settling =
      samples_to_ns(static_cast<std::int64_t>(next_sample_ - anchor_sample_)) < kSettleNs;
  const std::int64_t window_ns = settling ? kSettleWindowNs : kNsPerSecond / 2;
  const std::int64_t audio_ns = samples_to_ns(static_cast<std::int64_t>(window_samples_));
  if (audio_ns < window_ns)
    return;
  const std::int64_t wall_ns = now_ns - window_start_ns_;
  window_samples_ = 0;
  // A backlog read in a burst says nothing about the clock: every block of
  // it is late because the client was, not because the stream drifted.
  if (wall_ns < audio_ns * 3 / 4)
    return;
  if (window_min_lag_ns_ <= 2 * kSlewStepNs)
    return;
  if (settling) {
    // Every block of the window came late: the anchor was taken early.
    anchor_ns_ += std::min(window_min_lag_ns_, kSettleStepNs);
  } else {
    // The clock runs slightly faster than the stream: follow it slowly.
    anchor_ns_ += kSlewStepNs;
  }
}

Timeline::Report Timeline::on_timing(std::int64_t latency_ns, std::int64_t now_ns) {
  if (!anchored_)
    return Report::Healthy;
  if (latency_ns > kBacklogNs)
    return Report::Backlogged;
  // Clock minus the instant, on the stream's own sample clock, of the sample
  // the server is capturing now. Drift moves it slowly; lost samples at once.
  const std::int64_t behind_ns =
      now_ns - latency_ns - samples_to_ns(static_cast<std::int64_t>(next_sample_));
  if (behind_count_ > 0) {
    const std::int64_t healthy_ns = *std::min_element(
        behind_.begin(), behind_.begin() + static_cast<std::ptrdiff_t>(behind_count_));
    const std::int64_t excess_ns = behind_ns - healthy_ns;
    if (excess_ns >= loss_ns_) {
      if (!suspect_ || std::abs(excess_ns - suspect_last_ns_) > kSteadyNs) {
        suspect_ = true;
        suspect_since_ns_ = now_ns;
        suspect_last_ns_ = suspect_min_ns_ = excess_ns;
        return Report::Suspect;
      }
      suspect_last_ns_ = excess_ns;
      suspect_min_ns_ = std::min(suspect_min_ns_, excess_ns);
      if (now_ns - suspect_since_ns_ < kConfirmNs)
        return Report::Suspect;
      // Confirmed: these samples are gone for good.
      const std::int64_t lost_ns = suspect_min_ns_;
      suspect_ = false;
      next_sample_ += static_cast<std::uint64_t>(lost_ns / kNsPerSecond * rate_ +
                                                 lost_ns % kNsPerSecond * rate_ / kNsPerSecond);
      return Report::Lost;
    }
  }
  suspect_ = false;
  behind_[behind_next_] = behind_ns;
  behind_next_ = (behind_next_ + 1) % kHistory;
  behind_count_ = std::min(behind_count_ + 1, kHistory);
  return Report::Healthy;
}

}  // namespace vrn::platform::pulse
