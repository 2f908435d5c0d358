// A float32 record stream on one named source, fixed to that source
// (PA_STREAM_DONT_MOVE: when the source goes away the stream fails instead
// of being moved onto another one). Blocks are delivered on the connection's
// event thread with their place on the stream's timeline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/pulse/connection.hpp"
#include "platform/pulse/timeline.hpp"

namespace vrn::platform::pulse {

struct RecordBlock {
  std::span<const float> samples;  // interleaved
  std::uint64_t first_frame;       // on the stream's timeline
  std::int64_t start_ns;           // capture instant of the first frame, CLOCK_MONOTONIC
};

struct RecordCallbacks {
  // Event thread, once per block; must not block.
  std::function<void(const RecordBlock&)> on_block;
  // Event thread, at most once: the stream or the server failed.
  std::function<void(std::string_view text)> on_failure;
};

class RecordStream {
 public:
  // Blocks of about 10 ms keep the capture latency low.
  static constexpr std::uint32_t kDefaultFragmentMs = 10;

  // Connects a corked stream and checks that the server opened `source`
  // itself. Lock held.
  static Result<std::unique_ptr<RecordStream>> open(Connection& connection,
                                                    const std::string& source, std::uint32_t rate,
                                                    std::uint8_t channels,
                                                    RecordCallbacks callbacks,
                                                    std::uint32_t fragment_ms = kDefaultFragmentMs);
  // Disconnects; no callback runs once this returns. Lock held, never on the
  // event thread.
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Uncorks the stream. Lock held.
  Result<void> start();

 private:
  RecordStream(Connection& connection, std::uint32_t rate, std::uint8_t channels,
               RecordCallbacks callbacks);
  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  void deliver(const void* data, std::size_t bytes);
  void fail_once(std::string_view text);

  Connection& connection_;
  pa_stream* stream_ = nullptr;
  std::uint8_t channels_;
  std::size_t frame_bytes_;
  Timeline timeline_;
  RecordCallbacks callbacks_;
  bool opened_ = false;
  bool failed_ = false;
  bool closing_ = false;
  // For the rare block whose data is not float-aligned; sized once.
  std::unique_ptr<float[]> scratch_;
  std::size_t scratch_samples_ = 0;
};

}  // namespace vrn::platform::pulse
