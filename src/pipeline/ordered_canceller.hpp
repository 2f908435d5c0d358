// The `You` pipeline's echo-canceller stage: the only caller of the
// canceller, fed from the session's echo path (aec/echo_path.hpp) in 10 ms
// blocks of the 16 kHz stream.
//
// Ordering rule: the canceller sees the reference and the microphone in
// capture-time order, from one thread. Every reference block that started
// before a microphone block ends is analysed before that block is processed.
// Where the two streams' 10 ms grids nearly coincide, a reference block that
// starts just after a microphone block ends keeps the side its predecessors
// took (see kPairingHysteresisNs), so the pairing of the two streams' blocks
// holds while their capture instants move by fractions of a millisecond.
//
// The reference arrives from the system-audio thread through the echo path's
// ring (pipeline/reference_stager.hpp). On the microphone thread this type
// makes the only calls to `analyze_render` and `process_capture`. Complete
// microphone blocks wait in a small fixed queue until all the reference that
// goes before them has come, then go through the canceller after it. A block
// waits at most kMaxHoldNs; while no reference has come for
// kReferenceAbsentNs (system audio stalled, stopped or not started yet)
// blocks go through at once, so the microphone never stops flowing. Waiting
// is measured on the clock the caller passes as `now_ns` (CLOCK_MONOTONIC in
// the helper). A block that goes without its reference is matched with
// silence, so both sides stay in step; reference that comes after its time
// has been processed, or more than kStaleReferenceNs of capture time before a
// block, is dropped.
//
// Built on the main thread, where it takes the ring's consumer role over
// (aec/reference_ring.hpp); destroying it hands the role back. Afterwards
// owned by its pipeline's thread, where `route` never allocates, locks or
// waits beyond what the canceller library does itself. On the first failing
// call of each kind in its lifetime it writes one diagnostic line.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "aec/echo_path.hpp"
#include "pipeline/block_filler.hpp"

namespace vrn::pipeline {

class OrderedCanceller {
 public:
  // Measured through the real capture paths: a block waits a median of 0 to
  // 10 ms for its reference in nearly every run (p99 at most 32 ms), idle or
  // with a busy loop per core and more. On an overloaded machine the
  // system-audio thread stalls for 120 to 440 ms now and then. Blocks let go
  // without their reference keep their echo, so the bounds ride out stalls
  // of up to a quarter second.
  static constexpr std::int64_t kMaxHoldNs = 250'000'000;
  static constexpr std::int64_t kReferenceAbsentNs = 500'000'000;
  // Reference further ahead of a block than the canceller searches cannot
  // be its echo.
  static constexpr std::int64_t kStaleReferenceNs = aec::kLongestEchoPathNs;
  // Microphone blocks that may wait: more than the hold bound plus the
  // largest burst one callback completes.
  static constexpr std::size_t kPendingBlocks = 64;
  // A reference block that starts less than this after a microphone block
  // ends goes before it if the last block near that boundary did. Without
  // it, capture instants that move back and forth across the boundary give
  // the canceller two microphone blocks in a row, then two reference blocks,
  // and now and then it loses the echo's delay. Larger than any one move of
  // a capture timeline (a move of 2 ms or more counts as a gap).
  static constexpr std::int64_t kPairingHysteresisNs = 3'000'000;

  explicit OrderedCanceller(aec::EchoPathHandle path);
  OrderedCanceller(OrderedCanceller&&) noexcept = default;
  OrderedCanceller& operator=(OrderedCanceller&&) = delete;
  OrderedCanceller(const OrderedCanceller&) = delete;
  ~OrderedCanceller();

  // Takes `samples_16k` into blocks and appends the converted samples of
  // every block the canceller has processed to `out16`, in time order.
  // `start_ns` is the capture time of the first sample (CLOCK_MONOTONIC).
  void route(std::span<const float> samples_16k, std::int64_t start_ns, std::int64_t now_ns,
             std::vector<std::int16_t>& out16);

  // Lets the waiting blocks go that may go at `now_ns`, appending them to
  // `out16`.
  void advance(std::int64_t now_ns, std::vector<std::int16_t>& out16);

  // Samples waiting for their block to fill; fewer than a block.
  std::size_t staged_samples() const { return block_.filled(); }
  // Complete microphone blocks waiting for their reference.
  std::size_t pending_blocks() const { return pending_count_; }

 private:
  struct PendingBlock {
    std::int64_t start_ns;
    std::int64_t completed_at_ns;  // `now` when it was complete
    std::array<float, aec::kBlockSamples> samples;
  };
  static constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

  void queue_capture_block(std::int64_t now_ns, std::vector<std::int16_t>& out16);
  void release_ready(std::int64_t now_ns, std::vector<std::int16_t>& out16, bool make_room);
  // Analyses the reference that precedes `block`, dropping what is stale;
  // true when some was analysed.
  bool analyse_reference_before(aec::ReferenceRing::Reader& reader, const PendingBlock& block);
  // How long after a microphone block's end a reference block may start and
  // still go before it.
  std::int64_t reference_lead_ns() const {
    return near_reference_before_ ? kPairingHysteresisNs : 0;
  }
  // Learns the side of the boundary from a reference block that starts
  // `offset_ns` after a microphone block's end.
  void note_boundary(std::int64_t offset_ns);
  void analyse(std::span<const float, aec::kBlockSamples> reference);
  void process_oldest(std::int64_t now_ns, std::vector<std::int16_t>& out16);
  void warn_once(bool& warned, const char* line);

  aec::EchoPathHandle path_;  // null once moved from
  std::uint32_t token_ = 0;
  std::uint32_t previous_token_ = 0;
  bool warned_render_ = false;
  bool warned_capture_ = false;

  BlockFiller block_;

  // The microphone's waiting blocks, oldest at pending_first_.
  std::array<PendingBlock, kPendingBlocks> pending_{};
  std::size_t pending_first_ = 0;
  std::size_t pending_count_ = 0;
  // End of the newest current reference seen (capture time; kNoTime before
  // any), and when it last moved on or the wait for it began (`now`).
  std::int64_t reference_reach_ns_ = kNoTime;
  std::int64_t reference_heard_at_ns_ = kNoTime;
  // End of the last microphone block processed (capture time): reference
  // before it comes too late to be analysed.
  std::int64_t processed_until_ns_ = kNoTime;
  // Whether the reference block nearest a microphone block's end last went
  // before it.
  bool near_reference_before_ = false;
};

}  // namespace vrn::pipeline
