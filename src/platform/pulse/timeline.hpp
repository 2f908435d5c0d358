// The timeline of one capture stream: at which sample (per channel) a block
// starts and when it was captured on CLOCK_MONOTONIC.
//
// Per-block clock readings wander by several milliseconds, and a client that
// was held up reads the server's backlog late and in a burst, so the timeline
// is built from the stream's sample counter and anchored to the clock once. A
// late block is never a loss: its samples keep their place. The sample
// position moves past samples only when the server shows they are gone: a hole
// in the stream, or a timing report in which the sample the server is
// capturing now lies further ahead of the samples read than the clock allows
// (samples dropped upstream, a source that stopped for a while). The anchor
// settles onto the stream's steady pace in its first seconds and then
// follows clock drift, in steps below a capture gap rule's 2 ms.
//
// Positions and lengths count samples per channel: one position holds a
// sample of every channel.
//
// One thread at a time (the stream's event thread); never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vrn::platform::pulse {

class Timeline {
 public:
  // How far the stream must fall behind the clock to count as lost audio.
  // The healthy spread of timing reports is about 10 ms on PulseAudio's and
  // PipeWire's null devices.
  static constexpr std::int64_t kLossNs = 30'000'000;
  // The same on PipeWire, whose pulse server leaves the graph's buffering out
  // of its timing reports: the position they give jumps by the change of the
  // graph's period when a client asking for another latency comes or goes
  // (by 43 ms from 256 to 2048 samples at 48 kHz), though nothing was lost.
  // Above PipeWire's largest period, 8192 samples (171 ms at 48 kHz).
  static constexpr std::int64_t kGraphLossNs = 200'000'000;
  // How long reports must show the same shortfall (within kSteadyNs): a
  // server that was itself held up catches up and its shortfall shrinks,
  // samples that are gone stay gone.
  static constexpr std::int64_t kConfirmNs = 1'000'000'000;
  static constexpr std::int64_t kSteadyNs = 15'000'000;
  // Reports taken while the client is this far behind are not judged: the
  // reply waited unread behind a backlog of audio, and PipeWire's then comes
  // out tens of ms short, the same in report after report, although nothing
  // was lost. Samples that are really gone stay missing once the client has
  // caught up, so loss is judged from those reports only.
  static constexpr std::int64_t kBacklogNs = 200'000'000;
  // Largest step the anchor takes to follow clock drift.
  static constexpr std::int64_t kSlewStepNs = 500'000;
  // For its first kSettleNs a stream settles onto its steady pace faster: on
  // PipeWire the first block of a stream fed through another node can come a
  // whole period (10.7 ms at 512 samples) ahead of every block after it, and
  // drift steps would take ten seconds to leave that behind. Each step stays
  // under a capture gap rule's 2 ms; the lag is judged over kSettleWindowNs.
  static constexpr std::int64_t kSettleNs = 2'000'000'000;
  static constexpr std::int64_t kSettleWindowNs = 40'000'000;
  static constexpr std::int64_t kSettleStepNs = 1'500'000;

  // `loss_ns`: kLossNs, or kGraphLossNs on PipeWire.
  explicit Timeline(std::uint32_t rate, std::int64_t loss_ns = kLossNs);

  struct Block {
    std::uint64_t first_sample;  // sample position
    std::int64_t start_ns;
  };

  // A block of `samples` samples per channel handed to the client at `now_ns`.
  Block on_block(std::uint64_t samples, std::int64_t now_ns);
  // Samples per channel the server reported as missing (a hole in the stream).
  void on_hole(std::uint64_t samples) { next_sample_ += samples; }

  enum class Report { Healthy, Backlogged, Suspect, Lost };
  // A fresh timing report received at `now_ns`: the server's latency of the
  // stream (audio captured but not yet read, in ns; may be negative), taken
  // right after every sample read so far. Backlogged: over kBacklogNs, not
  // judged. Suspect: behind the clock, not yet steadily for kConfirmNs. Lost:
  // the same shortfall in every judged report for kConfirmNs; the sample
  // position moved forward by the smallest of them.
  Report on_timing(std::int64_t latency_ns, std::int64_t now_ns);

  // How long `samples` samples per channel last at the stream's rate.
  std::int64_t samples_to_ns(std::int64_t samples) const;

 private:
  std::int64_t ns_at(std::uint64_t sample) const;
  void follow_clock(std::uint64_t samples, std::int64_t lag_ns, std::int64_t now_ns);

  std::uint32_t rate_;
  std::int64_t loss_ns_;
  std::uint64_t next_sample_ = 0;
  bool anchored_ = false;
  std::uint64_t anchor_sample_ = 0;
  std::int64_t anchor_ns_ = 0;
  // Smallest lag seen in the current window, its length so far and when its
  // first block came; windows are short while the stream settles.
  std::int64_t window_min_lag_ns_ = 0;
  std::uint64_t window_samples_ = 0;
  std::int64_t window_start_ns_ = 0;
  // Recent healthy readings of "clock minus the stream's capture position"
  // (ns); their smallest is the healthy level.
  static constexpr std::size_t kHistory = 4;
  std::array<std::int64_t, kHistory> behind_{};
  std::size_t behind_count_ = 0;
  std::size_t behind_next_ = 0;
  // Reports behind the clock by a steady amount since `suspect_since_ns_`
  // (while suspect): the last shortfall and the smallest.
  bool suspect_ = false;
  std::int64_t suspect_since_ns_ = 0;
  std::int64_t suspect_last_ns_ = 0;
  std::int64_t suspect_min_ns_ = 0;
};

}  // namespace vrn::platform::pulse
