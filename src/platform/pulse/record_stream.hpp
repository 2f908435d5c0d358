// A float32 record stream on one named source, fixed to that source
// (PA_STREAM_DONT_MOVE: when the source goes away the stream fails instead
// of being moved onto another one). Blocks are delivered on the connection's
// event thread with their place on the stream's timeline, in pieces of at
// most kMaxBlockSamplesPerChannel samples per channel. The server's timing
// reports, requested automatically and at once after an overflow, tell the
// timeline when samples were dropped upstream; on PipeWire's pulse server
// only losses beyond its graph's period count (Timeline::kGraphLossNs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/pulse/block_cutter.hpp"
#include "platform/pulse/connection.hpp"
#include "platform/pulse/timeline.hpp"

namespace vrn::platform::pulse {

struct RecordCallbacks {
  // Event thread, once per block; must not block.
  std::function<void(const RecordBlock&)> on_block;
  // Event thread, at most once: the stream or the server failed.
  std::function<void(std::string_view text)> on_failure;
};

class RecordStream {
 public:
  // Largest block handed to `on_block`; a bigger read is cut into pieces,
  // each with its own place on the timeline.
  static constexpr std::size_t kMaxBlockSamplesPerChannel = BlockCutter::kMaxBlockSamplesPerChannel;

  // Fragments of a power of two frames, at most 512 and at most 12 ms (512
  // frames at 44.1 and 48 kHz, 128 frames at 16 kHz): capture latency stays
  // low, and every fragment is a whole number of the resampler's chunks, so
  // its last chunk is complete when it arrives. On PipeWire the graph then
  // runs at the fragment's quantum and hands over one fragment per cycle.
  // With 10 and 20 ms fragments a chunk's last samples waited for part of
  // the next fragment, and there the microphone waited a median of 21 ms for
  // its reference in most runs.
  static constexpr std::uint32_t kMaxFragmentFrames = 512;
  static constexpr std::uint32_t kMaxFragmentMs = 12;
  static std::uint32_t fragment_frames(std::uint32_t rate);

  // Connects a corked stream and checks that the server opened `source`
  // itself. Lock held.
  static Result<std::unique_ptr<RecordStream>> open(Connection& connection,
                                                    const std::string& source, std::uint32_t rate,
                                                    std::uint8_t channels,
                                                    RecordCallbacks callbacks);
  // Disconnects; no callback runs once this returns. Lock held, never on the
  // event thread.
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Uncorks the stream. Lock held.
  Result<void> start();

 private:
  RecordStream(Connection& connection, std::uint32_t rate, std::uint8_t channels,
               std::int64_t loss_ns, RecordCallbacks callbacks);
  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_timing(pa_stream* stream, void* self);
  static void on_overflow(pa_stream* stream, void* self);
  void fail_once(std::string_view text);

  Connection& connection_;
  pa_stream* stream_ = nullptr;
  std::uint8_t channels_;
  std::size_t stride_bytes_;  // one sample of every channel
  Timeline timeline_;
  BlockCutter cutter_;
  RecordCallbacks callbacks_;
  bool opened_ = false;
  bool failed_ = false;
  bool closing_ = false;
};

}  // namespace vrn::platform::pulse
