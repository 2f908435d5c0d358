// The timeline of one capture stream: which frame a block starts at and when
// it was captured on CLOCK_MONOTONIC.
//
// Per-block clock readings wander by several milliseconds, so the timeline is
// built from the stream's frame counter and anchored to the clock once. The
// anchor only moves by small steps (never by as much as a capture gap rule's
// 2 ms) except when audio was really lost: a hole the server reports, or the
// frame counter staying behind the clock for a whole check window, which
// moves the frame position forward by the missing frames.
//
// One thread at a time (the stream's event thread); never allocates.
#pragma once

#include <cstdint>

namespace vrn::platform::pulse {

class Timeline {
 public:
  // Lag behind the clock, held for a whole window, that counts as lost audio.
  static constexpr std::int64_t kLossLagNs = 40'000'000;
  // Largest step the anchor takes to follow clock drift.
  static constexpr std::int64_t kSlewStepNs = 500'000;

  explicit Timeline(std::uint32_t rate);

  struct Block {
    std::uint64_t first_frame;
    std::int64_t start_ns;
  };

  // A block of `frames` frames handed to the client at `now_ns`.
  Block on_block(std::uint64_t frames, std::int64_t now_ns);
  // Frames the server reported as missing (a hole in the stream).
  void on_hole(std::uint64_t frames) { next_frame_ += frames; }

  std::uint64_t next_frame() const { return next_frame_; }

 private:
  std::int64_t ns_at(std::uint64_t frame) const;
  void check_window(std::uint64_t frames, std::int64_t lag_ns);

  std::uint32_t rate_;
  std::uint64_t next_frame_ = 0;
  bool anchored_ = false;
  std::uint64_t anchor_frame_ = 0;
  std::int64_t anchor_ns_ = 0;
  // Smallest lag seen in the current window and the window's length so far.
  std::int64_t window_min_lag_ns_ = 0;
  std::uint64_t window_frames_ = 0;
};

}  // namespace vrn::platform::pulse
