/*
 * Opens the microphone through a shared pulse connection and hands its blocks to the caller.
 * open_default_input runs the whole path: connect, find the default source, read its rate and
 * channels, get callbacks made for them, build a stopped stream, start it. Server queries and
 * stream operations hold the connection's lock. Host and stream share ownership of the connection,
 * so a stream can outlive the host that built it.
 */
#include "platform/audio_input/audio_input.hpp"

#include <utility>

#include "platform/pulse/connection.hpp"
#include "platform/pulse/record_stream.hpp"

namespace vrn::platform::audio_input {
using pulse::Connection;

Host::Host(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

Result<Host> Host::open() {
  auto opened = Connection::open("Corvane Helper microphone");
  if (!opened)
    return fail(opened.error());
  return Host(std::move(*opened));
}

Result<std::optional<InputDevice>> Host::default_input_device() {
  Connection::Lock lock(*connection_);
  if (auto connected = connection_->ensure_connected(); !connected)
    return fail(connected.error());
  auto defaults = connection_->server_info();
  if (!defaults)
    return fail(defaults.error());
  if (defaults->source_name.empty())
    return std::optional<InputDevice>();
  // A lookup that fails counts as having no device, so the caller gets an empty result here rather
  // than an error.
  auto source = connection_->source_info(defaults->source_name, "no such source");
  // An output's monitor is the computer's own sound, never a microphone.
  if (!source || source->is_monitor)
    return std::optional<InputDevice>();
  return std::optional<InputDevice>(InputDevice{defaults->source_name});
}

Result<InputConfig> Host::default_input_config(const InputDevice& device) {
  Connection::Lock lock(*connection_);
  if (auto connected = connection_->ensure_connected(); !connected)
    return fail(connected.error());
  // The device may have gone since it was found, so its name is looked up again, and a miss is an
  // error here.
  auto source = connection_->source_info(device.name, "input device " + device.name + " is gone");
  if (!source)
    return fail(source.error());
  return InputConfig{source->rate, source->channels};
}

InputStream::InputStream(std::shared_ptr<Connection> connection,
                         std::unique_ptr<pulse::RecordStream> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

InputStream::InputStream(InputStream&&) noexcept = default;

InputStream& InputStream::operator=(InputStream&& other) noexcept {
  if (this != &other) {
    // The old stream has to go while connection_ still names its own connection, whose lock
    // close() takes. A plain member-wise move would replace the connection first.
    close();
    connection_ = std::move(other.connection_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

InputStream::~InputStream() {
  close();
}

void InputStream::close() {
  // A moved-from stream has neither stream nor connection, so this return must come before the
  // lock dereferences connection_.
  if (!stream_)
    return;
  Connection::Lock lock(*connection_);
  stream_.reset();
}

Result<void> InputStream::play() {
  Connection::Lock lock(*connection_);
  return stream_->start();
}

Result<InputStream> Host::build_input_stream(const InputDevice& device, const InputConfig& config,
                                             DataCallback on_data, ErrorCallback on_error) {
  // Checked before the cast to 8 bits below, where 258 channels would wrap to 2.
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
    return fail("unsupported channel count " + std::to_string(config.channels));
  }
  Connection::Lock lock(*connection_);
  pulse::RecordCallbacks callbacks;
  callbacks.on_block = [on_data = std::move(on_data)](const pulse::RecordBlock& block) {
    on_data(block.samples, block.start_ns);
  };
  callbacks.on_failure = std::move(on_error);
  auto stream =
      pulse::RecordStream::open(*connection_, device.name, config.sample_rate,
                                static_cast<std::uint8_t>(config.channels), std::move(callbacks));
  if (!stream)
    return fail(stream.error());
  return InputStream(connection_, std::move(*stream));
}

Result<InputStream> open_default_input(const CallbacksFor& callbacks_for) {
  auto host = Host::open();
  if (!host)
    return fail(host.error());
  auto device = host->default_input_device();
  if (!device)
    return fail(device.error());
  if (!*device)
    return fail("no input device");
  auto config = host->default_input_config(**device);
  if (!config)
    return fail(config.error());
  auto callbacks = callbacks_for(*config);
  if (!callbacks)
    return fail(callbacks.error());
  auto stream = host->build_input_stream(**device, *config, std::move(callbacks->on_data),
                                         std::move(callbacks->on_error));
  if (!stream)
    return stream;
  // Started last, since blocks can reach on_data before this function returns. If starting fails,
  // the local stream's destructor closes it.
  if (auto played = stream->play(); !played)
    return fail(played.error());
  return stream;
}

}  // namespace vrn::platform::audio_input
