/*
 * Captures audio from one PulseAudio source and hands it on as blocks placed on a timeline. `open`
 * connects a corked stream and waits for it to become ready; `start` then lets audio flow, and the
 * destructor detaches the callbacks before it disconnects. In between, the event thread drives
 * everything: reads go through the cutter to `on_block`, while holes and timing reports correct
 * the same timeline. Those callbacks run with the loop's lock held, so the state they share with
 * `open` and the destructor needs no lock of its own.
 */
#include "platform/pulse/record_stream.hpp"

#include <utility>

#include "common/monotonic_clock.hpp"

namespace vrn::platform::pulse {

RecordStream::RecordStream(Connection& connection, std::uint32_t rate, std::uint8_t channels,
                           std::int64_t loss_ns, RecordCallbacks callbacks)
    : connection_(connection),
      channels_(channels),
      stride_bytes_(sizeof(float) * channels),
      timeline_(rate, loss_ns),
      cutter_(channels),
      callbacks_(std::move(callbacks)) {}

std::uint32_t RecordStream::fragment_frames(std::uint32_t rate) {
  std::uint32_t frames = kMaxFragmentFrames;
  // Compares frames / rate with the limit without dividing, in 64 bits so that the products cannot
  // wrap. At 16000 Hz the right side is 192000: 512000 and 256000 exceed it, 128000 does not, so
  // the result is 128. The `frames > 1` test ends the loop at 1 even for a rate of 0.
  while (frames > 1 && std::uint64_t{frames} * 1000 > std::uint64_t{rate} * kMaxFragmentMs)
    frames /= 2;
  return frames;
}

Result<std::unique_ptr<RecordStream>> RecordStream::open(Connection& connection,
                                                         const std::string& source,
                                                         std::uint32_t rate, std::uint8_t channels,
                                                         RecordCallbacks callbacks) {
  // Comes first because it may replace the context, which the server query and the new stream both
  // use.
  if (auto connected = connection.ensure_connected(); !connected)
    return fail(connected.error());
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
  // Also rejects zero channels, so the stride that `on_read` divides by is never 0.
  if (pa_sample_spec_valid(&spec) == 0) {
    return fail("pulse: unusable format " + std::to_string(rate) + " Hz, " +
                std::to_string(channels) + " channels");
  }
  auto server = connection.server_info();
  if (!server)
    return fail(server.error());
  const std::int64_t loss_ns = server->on_pipewire ? Timeline::kGraphLossNs : Timeline::kLossNs;
  // From here on each early return destroys the object, and its destructor releases whatever was
  // set up. The callbacks keep the raw pointer, which stays valid when the unique_ptr is moved to
  // the caller.
  std::unique_ptr<RecordStream> stream(
      new RecordStream(connection, rate, channels, loss_ns, std::move(callbacks)));
  stream->stream_ = pa_stream_new(connection.context(), "capture", &spec, nullptr);
  if (stream->stream_ == nullptr)
    return fail("pulse: cannot create a stream: " + connection.error_text());
  pa_stream_set_state_callback(stream->stream_, &RecordStream::on_state, stream.get());
  pa_stream_set_read_callback(stream->stream_, &RecordStream::on_read, stream.get());
  pa_stream_set_latency_update_callback(stream->stream_, &RecordStream::on_timing, stream.get());
  pa_stream_set_overflow_callback(stream->stream_, &RecordStream::on_overflow, stream.get());

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // In bytes: 512 stereo frames of 8 bytes make 4096.
  attr.fragsize = static_cast<std::uint32_t>(fragment_frames(rate) * stream->stride_bytes_);
  auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED |
                                     PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(stream->stream_, source.c_str(), &attr, flags) < 0) {
    return fail("pulse: cannot record from " + source + ": " + connection.error_text());
  }
  // Waiting gives up the lock, and a signal may concern something else on this connection, so the
  // state is read again after each wake-up.
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(stream->stream_);
    if (state == PA_STREAM_READY)
      break;
    if (!PA_STREAM_IS_GOOD(state)) {
      return fail("pulse: cannot record from " + source + ": " + connection.error_text());
    }
    connection.wait();
  }
  // The server may resolve a name to another device; capture must come from
  // exactly the source asked for.
  const char* opened = pa_stream_get_device_name(stream->stream_);
  // An alias such as @DEFAULT_SOURCE@ is refused here too, since the server reports the real
  // device name.
  if (opened == nullptr || source != opened) {
    return fail("pulse: asked to record from " + source + " but the server opened " +
                (opened ? opened : "nothing"));
  }
  stream->opened_ = true;
  return stream;
}

RecordStream::~RecordStream() {
  if (stream_ == nullptr)
    return;
  // Set before disconnecting, so that a termination requested here does not count as a failure.
  closing_ = true;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

Result<void> RecordStream::start() {
  // `wait_for` sleeps on the loop, so the completion has to signal it.
  auto on_done = [](pa_stream*, int, void* data) { static_cast<Connection*>(data)->signal(); };
  if (!connection_.wait_for(pa_stream_cork(stream_, 0, on_done, &connection_))) {
    return fail("pulse: cannot start the stream: " + connection_.error_text());
  }
  return {};
}

void RecordStream::on_state(pa_stream* stream, void* self) {
  auto* record = static_cast<RecordStream*>(self);
  // Signals before the `opened_` test, because `open` relies on this wake-up while it waits.
  record->connection_.signal();
  pa_stream_state_t state = pa_stream_get_state(stream);
  // Failures while opening are the result of `open`, not a stream error.
  if (!record->opened_)
    return;
  if (state == PA_STREAM_FAILED || (state == PA_STREAM_TERMINATED && !record->closing_)) {
    record->fail_once(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
  }
}

void RecordStream::fail_once(std::string_view text) {
  if (failed_)
    return;
  // Set before the callback, so a further failure during or after it is not reported again.
  failed_ = true;
  if (callbacks_.on_failure)
    callbacks_.on_failure(text);
}

void RecordStream::on_read(pa_stream* stream, std::size_t, void* self) {
  auto* record = static_cast<RecordStream*>(self);
  // Drains everything queued, as one callback may cover several fragments; zero bytes means the
  // buffer is empty and there is nothing to drop.
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
      return;
    // No data but a length marks a hole: 4096 bytes of stereo advance the timeline by 512 frames.
    if (data == nullptr) {
      record->timeline_.on_hole(bytes / record->stride_bytes_);
    } else {
      record->cutter_.deliver(data, bytes, record->timeline_, monotonic_ns(),
                              record->callbacks_.on_block);
    }
    // Only after delivery, since dropping the fragment invalidates `data`.
    pa_stream_drop(stream);
  }
}

// A fresh timing report: the latency it gives is measured from the samples
// read so far, which is what the timeline compares with the clock.
void RecordStream::on_timing(pa_stream* stream, void* self) {
  auto* record = static_cast<RecordStream*>(self);
  pa_usec_t latency_us = 0;
  int negative = 0;
  // Fails while no timing data has arrived yet; the timeline is then left alone.
  if (pa_stream_get_latency(stream, &latency_us, &negative) < 0)
    return;
  auto latency_ns = static_cast<std::int64_t>(latency_us) * 1000;
  // libpulse gives the magnitude and the sign separately.
  if (negative != 0)
    latency_ns = -latency_ns;
  record->timeline_.on_timing(latency_ns, monotonic_ns());
}

// The server dropped audio it could not hand over; the next timing report
// shows how much.
void RecordStream::on_overflow(pa_stream* stream, void*) {
  // Cannot wait on the event thread; unref only gives up the handle, and the answer arrives
  // through `on_timing`.
  if (pa_operation* update = pa_stream_update_timing_info(stream, nullptr, nullptr))
    pa_operation_unref(update);
}

}  // namespace vrn::platform::pulse
