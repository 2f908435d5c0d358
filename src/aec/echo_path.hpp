// One session's echo path: the canceller, the reference on its way from the
// system-audio thread to the microphone thread, and what the alignment of the
// two did.
//
// Built by the conductor on the main thread when a session starts and shared
// by whoever takes part: the `Them` pipeline stages reference blocks into the
// ring (pipeline/reference_stager.hpp), the `You` pipeline feeds the canceller
// from it (pipeline/ordered_canceller.hpp), the socket session reads the
// canceller's statistics and resets it, as does the main thread after a
// capture rebuild.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "aec/aec_processor.hpp"
#include "aec/reference_ring.hpp"
#include "common/result.hpp"

namespace vrn::aec {

// What the alignment did, for diagnostics and measurement. Relaxed counters,
// written by the two capture threads, read by anyone.
struct AlignmentCounters {
  // Hold-back of microphone blocks in whole milliseconds (last bucket: that
  // or more), counted when the block is processed.
  static constexpr std::size_t kHoldBuckets = 256;
  using MsBuckets = std::array<std::atomic<std::uint32_t>, kHoldBuckets>;
  MsBuckets hold_ms{};
  // Time from the capture instant of a microphone block's end to its
  // processing, the same way: the resampler's and the canceller's waits
  // together.
  MsBuckets since_capture_ms{};
  std::atomic<std::uint64_t> mic_blocks_covered{0};            // reference reached past the block
  std::atomic<std::uint64_t> mic_blocks_timed_out{0};          // released by the wait bound
  std::atomic<std::uint64_t> mic_blocks_without_reference{0};  // reference absent
  std::atomic<std::uint64_t> reference_blocks_analysed{0};
  std::atomic<std::uint64_t> reference_blocks_stale{0};    // dropped by the consumer
  std::atomic<std::uint64_t> reference_blocks_refused{0};  // ring full or writer superseded
};

class EchoPath {
 public:
  // `canceller` must not be null.
  explicit EchoPath(AecHandle canceller) : canceller_(std::move(canceller)) {}
  EchoPath(const EchoPath&) = delete;
  EchoPath& operator=(const EchoPath&) = delete;

  AecProcessor& canceller() { return *canceller_; }
  // For those that read statistics or reset it apart from the path.
  const AecHandle& canceller_handle() const { return canceller_; }
  ReferenceRing& reference() { return reference_; }
  AlignmentCounters& counters() { return counters_; }

 private:
  AecHandle canceller_;
  ReferenceRing reference_;
  AlignmentCounters counters_;
};

using EchoPathHandle = std::shared_ptr<EchoPath>;

// A path around a new canceller, or "AEC processor: <error name>".
Result<EchoPathHandle> new_echo_path();

}  // namespace vrn::aec
