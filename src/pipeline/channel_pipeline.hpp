// One capture source's path to the service: interleaved float samples at the
// device's rate and channel count in, 16 kHz mono 16-bit frames of exactly
// 4096 samples out, through the echo canceller when the session has one.
//
// Owned by the source's real-time thread (its audio callback and the gap
// filler on that same thread). After `create`, `push` never allocates, locks
// or waits for callbacks of up to kMaxPushSamplesPerChannel samples per
// channel: every buffer is reserved for that size. A bigger callback is still
// handled in full and in order; only then may a buffer grow. The echo
// canceller's library takes its own internal locks; the pipeline adds none.
// Debug builds assert that `push` and `set_capture_instant` come from one
// thread; moving the pipeline hands it to a new one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "aec/echo_path.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/thread_role.hpp"
#include "pipeline/ordered_canceller.hpp"
#include "pipeline/reference_stager.hpp"
#include "pipeline/resampler.hpp"
#include "queue/audio_queue.hpp"

namespace vrn::pipeline {

inline constexpr std::size_t kFrameSamples = queue::kFrameSamples;
using Frame = std::span<const std::int16_t, kFrameSamples>;

// The frames one `push` completed, in time order, as a view into the
// pipeline's own buffer: valid until the next `push`.
class FrameList {
 public:
  class iterator {
   public:
    explicit iterator(const std::int16_t* at) : at_(at) {}
    Frame operator*() const { return Frame(at_, kFrameSamples); }
    iterator& operator++() {
      at_ += kFrameSamples;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const std::int16_t* at_;
  };

  FrameList() = default;
  FrameList(const std::int16_t* first, std::size_t count) : first_(first), count_(count) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Frame operator[](std::size_t index) const {
    return Frame(first_ + index * kFrameSamples, kFrameSamples);
  }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + count_ * kFrameSamples); }

 private:
  const std::int16_t* first_ = nullptr;
  std::size_t count_ = 0;
};

// A pipeline's part in the session's echo path: `Render` stages the system
// audio as reference (channel `Them`), `Capture` cancels the echo in the
// microphone (channel `You`).
enum class AecRole { Render, Capture };

class ChannelPipeline {
 public:
  // Largest callback, in samples per channel, that `push` handles without
  // allocating.
  static constexpr std::size_t kMaxPushSamplesPerChannel = 8192;

  // `echo` may be null: the session then has no echo canceller. A channel
  // count of 0 is taken as 1. Fails with the resampler's text.
  static Result<ChannelPipeline> create(std::uint32_t rate_hz, std::uint16_t channels,
                                        aec::EchoPathHandle echo, AecRole role);

  // Takes one callback's interleaved samples (any length; the channels of one
  // instant may be split across calls) and returns the frames they completed.
  FrameList push(std::span<const float> interleaved);

  // The next samples pushed were captured at `capture_instant_ns`
  // (CLOCK_MONOTONIC). Samples pushed without one (zero fills, files) follow
  // on from the last given instant, or from 0.
  void set_capture_instant(std::int64_t capture_instant_ns);

  // The clock the echo canceller's waits are measured on; CLOCK_MONOTONIC
  // unless replaced (tests and tools that replay audio at their own pace).
  using Clock = std::int64_t (*)();
  void set_clock(Clock clock) { clock_ = clock; }

  std::uint16_t channels() const { return channels_; }

  // 16 kHz samples taken but not handed out in a frame yet: the part of a
  // frame still being filled, and what the resampler and the canceller hold.
  std::uint64_t unsent_samples() const;

  // When this pipeline is destroyed, its unsent samples are added to
  // `counter`: audio its source took but never sent, because the source
  // stopped. Moving the pipeline moves the duty with it.
  void count_unsent_on_drop(std::atomic<std::uint64_t>& counter) { unsent_counter_.to = &counter; }

  ChannelPipeline(ChannelPipeline&&) noexcept = default;
  ChannelPipeline& operator=(ChannelPipeline&&) = delete;
  ~ChannelPipeline();

 private:
  // The one stage of the echo path that the pipeline's role needs, if any.
  using EchoStage = std::variant<std::monostate, ReferenceStager, OrderedCanceller>;

  ChannelPipeline(std::optional<FixedInputResampler> resampler, std::uint32_t rate_hz,
                  std::uint16_t channels, EchoStage echo);
  void take_mono(float sample);
  void flush_mono();
  void emit_16k(std::span<const float> samples_16k);
  // Capture time of the input position `position` since the start, counted
  // in 1/16000 input samples (whole 16 kHz and input samples both fit).
  std::int64_t time_at(std::uint64_t position) const;

  std::optional<FixedInputResampler> resampler_;
  // Mono samples at the source rate waiting for a full resampler chunk.
  std::vector<float> mono_;
  // Converted 16 kHz samples; the first `handed_out_` belong to the frames
  // returned by the last push and are dropped at the start of the next.
  std::vector<std::int16_t> out16_;
  std::size_t handed_out_ = 0;
  // Samples of an instant (one per channel) not all pushed yet: fewer than
  // `channels_`.
  std::vector<float> carry_;
  EchoStage echo_;
  std::uint32_t rate_hz_;
  std::uint16_t channels_;
  // The timeline: mono samples taken at the source rate and 16 kHz samples
  // emitted so far, and the capture time of one input sample, from the last
  // timed push.
  std::uint64_t samples_in_ = 0;
  std::uint64_t samples_16k_out_ = 0;
  std::uint64_t anchor_sample_ = 0;
  std::int64_t anchor_ns_ = 0;
  Clock clock_;
  std::int64_t now_ns_ = 0;  // the clock's reading for the current push
  ThreadRole owner_thread_;
  // Frames handed out so far.
  std::uint64_t frames_out_ = 0;
  // Where the unsent samples are counted on destruction; a moved-from
  // pipeline counts nothing.
  struct UnsentCounter {
    std::atomic<std::uint64_t>* to = nullptr;
    UnsentCounter() = default;
    UnsentCounter(UnsentCounter&& other) noexcept : to(std::exchange(other.to, nullptr)) {}
  };
  UnsentCounter unsent_counter_;
};

// What every capture path does with its samples: push them and offer each
// completed frame to the queue without waiting; a frame that finds the queue
// full or closed is dropped and counted in the drop ledger.
void push_and_offer(ChannelPipeline& pipeline, std::span<const float> interleaved, Channel channel,
                    queue::AudioSender& sender);

}  // namespace vrn::pipeline
