// Microphone input over the PulseAudio (or PipeWire pulse) server: the
// default input device, its configuration, and a float32 input stream that
// calls back with interleaved blocks and their capture instants.
//
// Main-thread calls: everything here but the callbacks. Data and error
// callbacks run on the libpulse event thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vrn::platform::pulse {
class Connection;
class RecordStream;
}  // namespace vrn::platform::pulse

namespace vrn::platform::audio_input {

struct InputDevice {
  std::string name;
};

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Interleaved samples of one block, and the CLOCK_MONOTONIC instant (ns) at
// which its first samples were captured. Real-time: must not block.
using DataCallback = std::function<void(std::span<const float> samples, std::int64_t capture_ns)>;
// The stream or the server failed; the text says how. At most once per stream.
using ErrorCallback = std::function<void(std::string_view text)>;

// A running input stream; dropping it stops capture, and no callback runs
// once the destructor has returned.
class InputStream {
 public:
  InputStream(InputStream&&) noexcept;
  InputStream& operator=(InputStream&&) noexcept;
  ~InputStream();

  Result<void> play();

 private:
  friend class Host;
  InputStream(std::shared_ptr<pulse::Connection> connection,
              std::unique_ptr<pulse::RecordStream> stream);
  void close();

  std::shared_ptr<pulse::Connection> connection_;
  std::unique_ptr<pulse::RecordStream> stream_;
};

// A connection to the audio server; the streams it builds keep it alive.
class Host {
 public:
  // Connects to the server the client settings name (never spawns one).
  static Result<Host> open();

  // The server's default source, or nothing when it has no real input (no
  // source, or only the monitor of an output).
  Result<std::optional<InputDevice>> default_input_device();

  // The device's current sample rate and channel count.
  Result<InputConfig> default_input_config(const InputDevice& device);

  // A stopped stream of 32-bit floats at the configuration's rate and channel
  // count, fixed to `device`: it fails rather than moves when the device goes
  // away.
  Result<InputStream> build_input_stream(const InputDevice& device, const InputConfig& config,
                                         DataCallback on_data, ErrorCallback on_error);

 private:
  explicit Host(std::shared_ptr<pulse::Connection> connection);

  std::shared_ptr<pulse::Connection> connection_;
};

// The two callbacks of one stream.
struct InputCallbacks {
  DataCallback on_data;
  ErrorCallback on_error;
};

// Makes the callbacks for the configuration the device has; an error ends
// the opening with its text.
using CallbacksFor = std::function<Result<InputCallbacks>(const InputConfig& config)>;

// The default input device's stream, playing: connects, finds the default
// device ("no input device" when there is none) and its configuration, builds
// the stream with the callbacks `callbacks_for` makes for that configuration
// and starts it. On failure nothing is left open and the text says which step
// failed.
Result<InputStream> open_default_input(const CallbacksFor& callbacks_for);

}  // namespace vrn::platform::audio_input
