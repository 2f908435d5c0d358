// What never reached the service: audio dropped per channel and cause, kept
// by the audio queue its producers and consumer share, and a reporter that
// turns it into one diagnostic line when dropping starts and one when it
// ends, with the seconds dropped.
//
// `note_dropped` and `note_delivered` are lock-free and allocation-free, for
// the capture threads (queue full or closed) and the socket task (audio
// discarded while no connection is open). The reporter only reads the
// ledger, when its owner polls it, so the audio threads never print.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/channel.hpp"

namespace vrn::queue {

enum class DropCause {
  QueueFullOrClosed,  // a capture path found no room in the audio queue
  NoConnection,       // the socket task discarded it: no open connection
};

class DropLedger {
 public:
  DropLedger() = default;
  DropLedger(const DropLedger&) = delete;
  DropLedger& operator=(const DropLedger&) = delete;

  // `samples` 16 kHz samples of `channel` never reach the service.
  void note_dropped(Channel channel, DropCause cause, std::size_t samples);
  // The next block of `channel` got through: a dropping stretch ends.
  void note_delivered(Channel channel, DropCause cause);

  // Samples counted as dropped since the ledger was made.
  std::uint64_t dropped_samples(Channel channel, DropCause cause) const;

 private:
  friend class DropReporter;
  struct Slot {
    // Set before the samples are counted, cleared by the next delivery: a
    // reader that sees a count and then the flag clear knows the stretch
    // that count belongs to has ended.
    std::atomic<bool> dropping{false};
    std::atomic<std::uint64_t> samples{0};
  };
  static constexpr std::size_t kSlots = 4;  // two channels by two causes

  std::array<Slot, kSlots> slots_{};
};

// Reports the stretches of dropping in `ledger` that begin while it lives: a
// line when one starts ("{channel} audio: dropping started ({cause})") and
// one when it ends ("{channel} audio: dropping ended, {seconds} s dropped
// ({cause})"), never one per block. Its owner calls `report` periodically
// from one thread; a stretch still open when the reporter is destroyed is
// closed with what it dropped so far. The ledger must outlive it.
class DropReporter {
 public:
  explicit DropReporter(const DropLedger& ledger);
  ~DropReporter();
  DropReporter(const DropReporter&) = delete;
  DropReporter& operator=(const DropReporter&) = delete;

  // Tells the stretches that started or ended since the last call.
  void report() { report(false); }

 private:
  struct Stretch {
    std::uint64_t reported = 0;  // samples dropped when the last stretch was reported
    bool open = false;
  };

  void report(bool closing);

  const DropLedger& ledger_;
  std::array<Stretch, DropLedger::kSlots> stretches_{};
};

}  // namespace vrn::queue
