// What never reached the service: audio dropped per channel and cause, kept
// in process-wide atomics, and a reporter that turns it into one diagnostic
// line when dropping starts and one when it ends, with the seconds dropped.
//
// `note_dropped` and `note_delivered` are lock-free and allocation-free, for
// the capture threads (queue full or closed) and the socket task (audio
// discarded while no connection is open). The reporter reads the atomics
// from its own thread, so the audio threads never print.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/channel.hpp"

namespace vrn::queue {

enum class DropCause {
  QueueFullOrClosed,  // a capture path found no room in the audio queue
  NoConnection,       // the socket task discarded it: no open connection
};

// `samples` 16 kHz samples of `channel` never reach the service.
void note_dropped(Channel channel, DropCause cause, std::size_t samples);
// The next block of `channel` got through: a dropping stretch ends.
void note_delivered(Channel channel, DropCause cause);

// Samples counted as dropped since the process started.
std::uint64_t dropped_samples(Channel channel, DropCause cause);

// Reports stretches of dropping that begin while it lives: a line when one
// starts ("{channel} audio: dropping started ({cause})") and one when it ends
// ("{channel} audio: dropping ended, {seconds} s dropped ({cause})"), never
// one per block. A stretch still open when the reporter ends is closed with
// what it dropped so far.
class DropReporter {
 public:
  explicit DropReporter(std::chrono::milliseconds period = std::chrono::milliseconds(200));
  ~DropReporter();
  DropReporter(const DropReporter&) = delete;
  DropReporter& operator=(const DropReporter&) = delete;

 private:
  struct Stretch {
    std::uint64_t reported = 0;  // samples dropped when the last stretch was reported
    bool open = false;
  };
  static constexpr std::size_t kSlots = 4;  // two channels by two causes

  void run();
  void poll(bool closing);

  std::chrono::milliseconds period_;
  std::array<Stretch, kSlots> stretches_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vrn::queue
