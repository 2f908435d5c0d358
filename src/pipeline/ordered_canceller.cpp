#include "pipeline/ordered_canceller.hpp"

#include <algorithm>
#include <utility>

#include "common/diag.hpp"
#include "pipeline/sample_conversion.hpp"

namespace vrn::pipeline {

using aec::kBlockNs;
using aec::kBlockSamples;
using aec::ReferenceRing;

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::array<float, kBlockSamples> kSilence{};
// Offsets from a microphone block's end within which a reference block is
// the one nearest that end: the boundary's hysteresis band and half of the
// rest of a block on either side of it.
constexpr std::int64_t kNearBoundaryNs = (kBlockNs - OrderedCanceller::kPairingHysteresisNs) / 2;

// Counts one block in the whole-millisecond bucket of `ns` (negative: 0; the
// last bucket takes that or more).
void count_ms(aec::AlignmentCounters::MsBuckets& buckets, std::int64_t ns) {
  const auto last = static_cast<std::int64_t>(buckets.size() - 1);
  buckets[static_cast<std::size_t>(std::clamp<std::int64_t>(ns / kNsPerMs, 0, last))].fetch_add(
      1, std::memory_order_relaxed);
}

}  // namespace

OrderedCanceller::OrderedCanceller(aec::EchoPathHandle path) : path_(std::move(path)) {
  token_ = path_->reference().attach_consumer(previous_token_);
}

OrderedCanceller::~OrderedCanceller() {
  if (path_ != nullptr)
    path_->reference().release_consumer(token_, previous_token_);
}

void OrderedCanceller::route(std::span<const float> samples_16k, std::int64_t start_ns,
                             std::int64_t now_ns, std::vector<std::int16_t>& out16) {
  while (block_.fill(samples_16k, start_ns)) {
    queue_capture_block(now_ns, out16);
    block_.restart();
  }
  release_ready(now_ns, out16, false);
}

void OrderedCanceller::advance(std::int64_t now_ns, std::vector<std::int16_t>& out16) {
  release_ready(now_ns, out16, false);
}

void OrderedCanceller::queue_capture_block(std::int64_t now_ns, std::vector<std::int16_t>& out16) {
  if (pending_count_ == kPendingBlocks)
    release_ready(now_ns, out16, true);
  PendingBlock& block = pending_[(pending_first_ + pending_count_) % kPendingBlocks];
  block.start_ns = block_.start_ns();
  block.completed_at_ns = now_ns;
  block.samples = block_.block();
  if (reference_heard_at_ns_ == kNoTime)
    reference_heard_at_ns_ = now_ns;  // the wait for reference begins
  ++pending_count_;
}

void OrderedCanceller::release_ready(std::int64_t now_ns, std::vector<std::int16_t>& out16,
                                     bool make_room) {
  if (pending_count_ == 0)
    return;
  ReferenceRing::Reader reader(path_->reference(), token_);
  if (reader.ok() && !reader.empty() && !reader.stale(reader.back())) {
    const std::int64_t reach_ns = reader.back().start_ns + kBlockNs;
    if (reference_reach_ns_ == kNoTime || reach_ns > reference_reach_ns_) {
      reference_reach_ns_ = reach_ns;
      reference_heard_at_ns_ = now_ns;
    }
  }
  const bool absent = reader.superseded() || now_ns - reference_heard_at_ns_ >= kReferenceAbsentNs;
  // A superseded reader is finishing its call: the reference waits for the
  // next one rather than being passed over.
  if (!reader.ok() && !absent && !make_room)
    return;

  aec::AlignmentCounters& counters = path_->counters();
  while (pending_count_ > 0) {
    const PendingBlock& oldest = pending_[pending_first_];
    const std::int64_t end_ns = oldest.start_ns + kBlockNs;
    const bool covered =
        reference_reach_ns_ != kNoTime && reference_reach_ns_ >= end_ns + reference_lead_ns();
    const bool timed_out = now_ns - oldest.completed_at_ns >= kMaxHoldNs;
    if (!covered && !absent && !timed_out && !make_room)
      break;
    auto& counter = covered  ? counters.mic_blocks_covered
                    : absent ? counters.mic_blocks_without_reference
                             : counters.mic_blocks_timed_out;
    counter.fetch_add(1, std::memory_order_relaxed);
    const bool analysed = reader.ok() && analyse_reference_before(reader, oldest);
    // A block going without its reference gets silence in its place, so that
    // the canceller's reference and microphone stay in step; the reference,
    // should it still come, is then too late and dropped.
    if (!covered && !analysed && !reader.superseded())
      analyse(kSilence);
    process_oldest(now_ns, out16);
    make_room = false;
  }
}

bool OrderedCanceller::analyse_reference_before(ReferenceRing::Reader& reader,
                                                const PendingBlock& block) {
  aec::AlignmentCounters& counters = path_->counters();
  const std::int64_t end_ns = block.start_ns + kBlockNs;
  bool analysed = false;
  while (!reader.empty()) {
    const ReferenceRing::Block& reference = reader.front();
    const bool superseded = reader.stale(reference);
    if (!superseded) {
      // The block nearest the previous microphone block's end may only come
      // now: when the reference covered that block without it, it went
      // through first. Its side of that boundary still counts.
      if (processed_until_ns_ != kNoTime)
        note_boundary(reference.start_ns - processed_until_ns_);
      note_boundary(reference.start_ns - end_ns);
      if (reference.start_ns >= end_ns + reference_lead_ns())
        break;
    }
    const bool too_old = reference.start_ns + kBlockNs < block.start_ns - kStaleReferenceNs;
    const bool too_late =
        processed_until_ns_ != kNoTime && reference.start_ns + kBlockNs <= processed_until_ns_;
    if (superseded || too_old || too_late) {
      counters.reference_blocks_stale.fetch_add(1, std::memory_order_relaxed);
    } else {
      analyse(reference.samples);
      counters.reference_blocks_analysed.fetch_add(1, std::memory_order_relaxed);
      analysed = true;
    }
    reader.pop();
  }
  return analysed;
}

void OrderedCanceller::note_boundary(std::int64_t offset_ns) {
  if (offset_ns >= -kNearBoundaryNs && offset_ns < 0)
    near_reference_before_ = true;
  else if (offset_ns >= kPairingHysteresisNs && offset_ns < kPairingHysteresisNs + kNearBoundaryNs)
    near_reference_before_ = false;
}

void OrderedCanceller::analyse(std::span<const float, kBlockSamples> reference) {
  if (!path_->canceller().analyze_render(reference).ok())
    warn_once(warned_render_, "AEC analyze_render_frame error \u2014 reference degraded");
}

void OrderedCanceller::process_oldest(std::int64_t now_ns, std::vector<std::int16_t>& out16) {
  PendingBlock& block = pending_[pending_first_];
  // Whatever the call left in the block is sent, cancelled or not.
  if (!path_->canceller().process_capture(block.samples).ok())
    warn_once(warned_capture_, "AEC process_capture_frame error \u2014 echo cancellation degraded");
  for (float sample : block.samples)
    out16.push_back(to_i16(sample));
  processed_until_ns_ = std::max(processed_until_ns_, block.start_ns + kBlockNs);
  auto& counters = path_->counters();
  count_ms(counters.hold_ms, now_ns - block.completed_at_ns);
  count_ms(counters.since_capture_ms, now_ns - (block.start_ns + kBlockNs));
  pending_first_ = (pending_first_ + 1) % kPendingBlocks;
  --pending_count_;
}

void OrderedCanceller::warn_once(bool& warned, const char* line) {
  if (warned)
    return;
  warned = true;
  diag::line(line);
}

}  // namespace vrn::pipeline
