// The step every capture source takes for each block on its real-time
// thread, in this order: nothing while paused (a paused block is neither
// judged nor pushed, so the gap state keeps the last block before the pause);
// otherwise the gap before the block is judged and acted on, so that a fill
// goes ahead of the block's own samples; the block's capture instant, when the
// source knows it, is handed to the pipeline; then the block's buffers are
// pushed and their completed frames offered, in order. Never locks, allocates
// or waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "capture/gap/gap_rule.hpp"
#include "common/channel.hpp"
#include "pipeline/channel_pipeline.hpp"
#include "queue/audio_queue.hpp"

namespace vrn::capture::source {

// Where one source's blocks go. Built on the main thread; owned by the
// source's real-time thread while it runs.
struct SourceOutput {
  Channel channel;
  pipeline::ChannelPipeline pipeline;
  queue::AudioSender audio_tx;
  std::shared_ptr<std::atomic<bool>> paused;
};

// The step after the pause check: carries out `verdict`, then hands on the
// capture instant and pushes `buffers` (interleaved samples each).
void take_block(SourceOutput& output, const gap::GapVerdict& verdict,
                std::optional<std::int64_t> capture_instant_ns,
                std::span<const std::span<const float>> buffers);

// The whole step. `judge_gap` updates the source's gap state for this block
// and returns its verdict; it is called only when the block is not paused.
template <class JudgeGap>
void capture_block(SourceOutput& output, JudgeGap&& judge_gap,
                   std::optional<std::int64_t> capture_instant_ns,
                   std::span<const std::span<const float>> buffers) {
  if (output.paused->load(std::memory_order_relaxed))
    return;
  take_block(output, judge_gap(), capture_instant_ns, buffers);
}

}  // namespace vrn::capture::source
