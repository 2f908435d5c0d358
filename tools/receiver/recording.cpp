/*
 * Turns the messages of the helper's connections into files and figures. text_message() has each
 * message checked, then either appends audio to its channel's WAV file and passes it to the
 * listener, or writes statistics as a CSV row. Arrival times are kept per channel beside the
 * sample counts, so that summary() can compare the time that passed with the audio received.
 * Connection calls must come in pairs, because connected time is measured from the number of open
 * connections.
 */
#include "receiver/recording.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "common/diag.hpp"
#include "common/wire_check.hpp"

namespace vrn::tools::receiver {
namespace {

constexpr std::uint32_t kSampleRateHz = 16000;
// A frame lasts 256 ms; a channel that sends none for this long has stopped
// or is dropping audio.
constexpr std::chrono::milliseconds kLongWait{1000};
// The length of one frame, 0.256 seconds, which missing_seconds() adds for the last frame.
constexpr double kFrameSeconds = static_cast<double>(kFrameSamples) / kSampleRateHz;
// Reports of malformed messages beyond this many are only counted.
constexpr std::uint64_t kMalformedLinesMax = 20;

std::string field(const std::optional<std::string>& value) {
  return value ? *value : "null";
}

}  // namespace

Recording::Recording(WavWriter you, WavWriter them, std::FILE* stats_csv)
    : you_(std::move(you)), them_(std::move(them)), stats_csv_(stats_csv) {}

Result<Recording> Recording::create(const std::string& out_dir) {
  auto you = WavWriter::create(out_dir + "/You.wav", kSampleRateHz);
  if (!you)
    return fail(you.error());
  auto them = WavWriter::create(out_dir + "/Them.wav", kSampleRateHz);
  if (!them)
    return fail(them.error());
  const std::string csv_path = out_dir + "/aec_stats.csv";
  std::FILE* csv = std::fopen(csv_path.c_str(), "w");
  if (csv == nullptr)
    return fail("cannot create " + csv_path + ": " + std::strerror(errno));
  // The columns must stay in the order of the fprintf in text_message().
  std::fputs(
      "seconds,connection,erle,erl,delay_ms,residual,residual_max,resets,gap_fills,"
      "route_rebuilds\n",
      csv);
  std::fflush(csv);
  // The Recording owns the CSV file from here on and closes it when destroyed.
  return Recording(std::move(*you), std::move(*them), csv);
}

double Recording::seconds_since_start() const {
  return std::chrono::duration<double>(Clock::now() - started_).count();
}

// Connected time starts with the first of several overlapping connections and ends with the last.
// If one is open from 0 to 10 s and another from 5 to 12 s, the total is 12 s, not 17.
int Recording::connection_opened() {
  const Clock::time_point now = Clock::now();
  if (open_connections_++ == 0)
    current_open_ = now;
  return ++connections_;
}

void Recording::connection_closed(int connection) {
  const Clock::time_point now = Clock::now();
  if (--open_connections_ == 0)
    connected_ += now - current_open_;
  diag::line("connection " + std::to_string(connection) + " closed");
}

void Recording::upgrade_refused(unsigned status) {
  if (status == 401) {
    ++refused_401_;
  } else if (status == 404) {
    ++refused_404_;
  } else {
    ++refused_other_;
  }
}

void Recording::handshake_violation(std::string_view header) {
  ++handshake_violations_;
  diag::line("upgrade request carries " + std::string(header));
}

void Recording::client_close_received(std::uint16_t code) {
  ++client_closes_;
  // Code 0 is how Beast reports a close frame that carried no code.
  if (code != 0)
    ++client_closes_with_code_;
}

void Recording::malformed(std::string_view why) {
  // Counted before the comparison, so the 20th message is still printed and the 21st is only
  // counted.
  if (++malformed_ <= kMalformedLinesMax)
    diag::line("malformed message: " + std::string(why));
}

void Recording::binary_message() {
  malformed("binary message");
}

void Recording::text_message(int connection, std::string_view text) {
  auto message = check_message(text);
  if (!message) {
    malformed(message.error());
    return;
  }
  if (auto* audio = std::get_if<AudioMessage>(&*message)) {
    WavWriter& wav = audio->channel == Channel::You ? you_ : them_;
    // Only well-formed audio counts as an arrival; statistics and malformed messages do not end a
    // channel's pause.
    frame_arrived(audio->channel == Channel::You ? you_arrivals_ : them_arrivals_);
    // A failed write is reported but does not end the connection, and the listener below still
    // gets the samples.
    if (auto written = wav.append(audio->samples); !written)
      diag::line(written.error());
    if (audio_listener_)
      audio_listener_(audio->channel, audio->samples);
    return;
  }
  const auto& stats = std::get<StatsMessage>(*message);
  ++stats_messages_;
  // These three are overwritten, not added up, so the summary shows the values of the latest
  // statistics message.
  last_resets_ = stats.resets;
  last_gap_fills_ = stats.gap_fills;
  last_route_rebuilds_ = stats.route_rebuilds;
  // The temporary strings behind the c_str() pointers live until the end of this whole statement,
  // so the call must not be split up with the pointers stored first.
  std::fprintf(stats_csv_.get(), "%.3f,%d,%s,%s,%s,%s,%s,%llu,%llu,%llu\n", seconds_since_start(),
               connection, field(stats.erle).c_str(), field(stats.erl).c_str(),
               stats.delay_ms ? std::to_string(*stats.delay_ms).c_str() : "null",
               field(stats.residual).c_str(), field(stats.residual_max).c_str(),
               static_cast<unsigned long long>(stats.resets),
               static_cast<unsigned long long>(stats.gap_fills),
               static_cast<unsigned long long>(stats.route_rebuilds));
  // Flushed after each row so that the file can be followed during a meeting.
  std::fflush(stats_csv_.get());
}

void Recording::frame_arrived(Arrivals& arrivals) {
  const Clock::time_point now = Clock::now();
  if (!arrivals.first)
    arrivals.first = now;
  // A channel's first frame has no predecessor and counts no wait. A pause counts once however
  // long it is, and a gap between two connections counts too.
  if (arrivals.last && now - *arrivals.last > kLongWait)
    ++arrivals.long_waits;
  arrivals.last = now;
}

// Time from the channel's first frame to the end of its last one, less the
// audio received: what the helper dropped (late frames arrive in a burst and
// count as received).
std::string Recording::missing_seconds(const Arrivals& arrivals, const WavWriter& wav) const {
  if (!arrivals.first)
    return "0";
  // Arrival times mark single moments, so one frame length is added to cover the last frame. With
  // 10 s between first and last arrival the span is 10.256 s; 35 frames received are 8.96 s, which
  // leaves 1.296 s missing.
  const double span =
      std::chrono::duration<double>(*arrivals.last - *arrivals.first).count() + kFrameSeconds;
  const double received = static_cast<double>(wav.samples_written()) / kSampleRateHz;
  char text[32];
  // Frames that arrive in a burst can hold more audio than the time they took, so a negative
  // difference is reported as 0.
  std::snprintf(text, sizeof text, "%.3f", span > received ? span - received : 0.0);
  return text;
}

std::string Recording::summary() const {
  // Works on a copy, so a connection that is still open counts up to now without changing the
  // running total.
  Clock::duration connected = connected_;
  if (open_connections_ > 0)
    connected += Clock::now() - current_open_;
  auto seconds = [](std::uint64_t samples) {
    return std::to_string(static_cast<double>(samples) / kSampleRateHz);
  };
  std::string text;
  auto add = [&text](std::string_view key, const std::string& value) {
    text.append(key).append(": ").append(value).append("\n");
  };
  add("connections", std::to_string(connections_));
  add("connected_seconds", std::to_string(std::chrono::duration<double>(connected).count()));
  add("seconds_you", seconds(you_.samples_written()));
  add("seconds_them", seconds(them_.samples_written()));
  // Whole frames only: the division drops a remainder.
  add("frames_you", std::to_string(you_.samples_written() / kFrameSamples));
  add("frames_them", std::to_string(them_.samples_written() / kFrameSamples));
  add("missing_seconds_you", missing_seconds(you_arrivals_, you_));
  add("missing_seconds_them", missing_seconds(them_arrivals_, them_));
  add("long_waits_you", std::to_string(you_arrivals_.long_waits));
  add("long_waits_them", std::to_string(them_arrivals_.long_waits));
  add("stats_messages", std::to_string(stats_messages_));
  add("malformed_messages", std::to_string(malformed_));
  add("refused_401", std::to_string(refused_401_));
  add("refused_404", std::to_string(refused_404_));
  add("refused_other", std::to_string(refused_other_));
  add("handshake_violations", std::to_string(handshake_violations_));
  add("server_closes", std::to_string(closes_sent_));
  add("client_closes", std::to_string(client_closes_));
  add("client_closes_with_code", std::to_string(client_closes_with_code_));
  add("last_resets", std::to_string(last_resets_));
  add("last_gap_fills", std::to_string(last_gap_fills_));
  add("last_route_rebuilds", std::to_string(last_route_rebuilds_));
  return text;
}

}  // namespace vrn::tools::receiver
